// The root of the page: creates the services once, listens to the menu, the shortcuts and the
// window's width, hands the chat views the page's services, and lays out the sidebar beside the
// main area with its banners and the current view.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import {
  AccountMenu,
  AnnouncementBanners,
  CrashNotice,
  dismissAnnouncement,
  feedbackStorage,
  MaintenanceNotice,
  openReport,
  readDismissed,
  ReportHost,
  UnsupportedVersionBanner,
  UpdateBanner,
} from "../account";
import { loadPhoneBridge } from "../api";
import { inShell } from "../bridge";
import { ChatHostProvider, type Attachment } from "../chat";
import { showAlert } from "../components/dialogs";
import { SidebarIcon } from "../components/icons";
import { showToast, Toasts } from "../components/toasts";
import type { ChatSources, FilePreview } from "../data";
import { errorText } from "../lib/errors";
import { applyTheme, readTheme } from "../lib/theme";
import { focusMessageBox } from "../lib/messageFocus";
import type { OpenRequest } from "../local";
import { KeychainNotice, Sidebar, type SettingsPage, type View } from "../shell";
import { narrowWindow, useAppControls } from "./appControls";
import { chatHost, pickReportPictures } from "./chatHost";
import { chatActions } from "./chatActions";
import { settingsPages, ViewPage, type KnowledgeRequests } from "./pages";
import { usePendingSend } from "./pendingSend";
import { createServices, type Services } from "./services";
import { Workspace } from "./Workspace";

// The banners over the current view: the service's notices, the version's, the keychain's, the
// update's, the last crash's and the announcements the user has not closed (kept over restarts).
function Notices({ services }: { services: Services }) {
  const [dismissedNotices, setDismissedNotices] = useState(readDismissed);
  return (
    <>
      <MaintenanceNotice config={services.config} />
      <UnsupportedVersionBanner config={services.config} updates={services.updates} restart={services.restart} />
      {inShell() && <KeychainNotice />}
      <UpdateBanner updates={services.updates} restart={services.restart} />
      {inShell() && <CrashNotice storage={feedbackStorage} />}
      <AnnouncementBanners
        config={services.config}
        dismissed={dismissedNotices}
        onClose={(id) => setDismissedNotices(dismissAnnouncement(dismissedNotices, id))}
      />
    </>
  );
}

// The knowledge base's side of the page: a chat attachment being added to it, until its page
// takes it, and a new chat over a part of it.
function useKnowledgeRequests(services: Services, setView: (view: View) => void) {
  const [incoming, setIncoming] = useState<FilePreview[] | undefined>();
  const onIncomingTaken = useCallback(() => setIncoming(undefined), []);
  const onChat = useCallback(
    (scope: ChatSources) => {
      const chat = services.chats.create();
      void services.knowledge.setSelection(chat.id, scope);
      setView({ mode: "chat" });
      focusMessageBox();
    },
    [services, setView],
  );
  const addToKnowledge = useCallback(
    (file: Attachment) => {
      if (!file.fileId) return;
      services.knowledge.previewAttachment(file.fileId, file.name).then(
        (preview) => {
          setIncoming([preview]);
          setView({ mode: "data" });
        },
        (failure: unknown) => void showAlert(errorText(failure, "Couldn't add the file to your knowledge base")),
      );
    },
    [services, setView],
  );
  const requests: KnowledgeRequests = { incoming, onIncomingTaken, onChat };
  return { requests, addToKnowledge };
}

// Explore's pending request to show a repository; the page acknowledges each once it is handled.
function useExploreRequests(setView: (view: View) => void) {
  const [request, setRequest] = useState<OpenRequest | undefined>();
  const seq = useRef(0);
  const onOpened = useCallback(
    (opened: number) => setRequest((current) => (current?.seq === opened ? undefined : current)),
    [],
  );
  const exploreRepository = useCallback(
    (id: string) => {
      seq.current += 1;
      setRequest({ id, seq: seq.current });
      setView({ mode: "settings", page: "explore" });
    },
    [setView],
  );
  return { request, onOpened, exploreRepository };
}

// The sidebar: the chats, the projects and the pages, with the account's menu at its foot.
function AppSidebar({
  services,
  pages,
  ...props
}: {
  services: Services;
  pages: SettingsPage[];
  view: View;
  setView: (view: View) => void;
  onHide: () => void;
  focusSearch: number;
}) {
  return (
    <Sidebar
      chats={services.chats}
      projects={services.projects}
      settingsPages={new Set(pages)}
      knowledgeBase
      {...props}
      footer={
        <AccountMenu
          account={services.account}
          openSettings={(page) => props.setView({ mode: "settings", page })}
          updates={services.updates}
          restart={services.restart}
          reportProblem={() => void openReport()}
        />
      }
    />
  );
}

function ShowSidebar({ onShow }: { onShow: () => void }) {
  return (
    <button
      type="button"
      className="icon-btn expand"
      aria-label="Show the sidebar"
      title="Show the sidebar"
      onClick={onShow}
    >
      <SidebarIcon />
    </button>
  );
}

// Inside the app the phone may use this computer through the account, as the user allows. The
// bridge switches the relay on itself, so no request comes before its code has loaded.
function usePhoneBridge(services: Services): void {
  useEffect(() => {
    if (!inShell()) return undefined;
    let stop: (() => void) | undefined;
    let unmounted = false;
    void loadPhoneBridge().then((bridge) => {
      if (unmounted) return;
      stop = bridge.installPhoneBridge({ models: services.models, choice: services.choice, chats: services.chats });
    });
    return () => {
      unmounted = true;
      stop?.();
    };
  }, [services]);
}

export function App() {
  const [services] = useState(() => {
    // The saved theme first, so that nothing is ever drawn in the wrong one.
    applyTheme(readTheme());
    return createServices();
  });
  const [view, setView] = useState<View>({ mode: "chat" });
  const explore = useExploreRequests(setView);
  const pages = settingsPages(services, setView, explore);
  const [actions] = useState(() => chatActions(services.chats, services.chatModel));
  const [sidebarHidden, setSidebarHidden] = useState(narrowWindow);
  const [focusSearch, setFocusSearch] = useState(0);
  const sender = usePendingSend(services);
  // The terminal panel under a project's chat; its shells keep running while it is hidden.
  const [terminalOpen, setTerminalOpen] = useState(false);
  const toggleTerminal = useCallback(() => setTerminalOpen((open) => !open), []);
  const inChatView = useRef(true);
  const knowledge = useKnowledgeRequests(services, setView);
  useLayoutEffect(() => {
    inChatView.current = view.mode === "chat";
  }, [view.mode]);
  useAppControls(services, {
    setView,
    setSidebarHidden,
    focusSearch: () => setFocusSearch((count) => count + 1),
    toggleTerminal,
    inChatView,
    exploreRepository: explore.exploreRepository,
  });

  usePhoneBridge(services);

  // A collapsed sidebar is hidden in the chat view only.
  const hidden = sidebarHidden && view.mode === "chat";
  const openSettings = (page: SettingsPage) => setView({ mode: "settings", page });

  return (
    <ChatHostProvider host={chatHost}>
      <div className="shell">
        {!hidden && (
          <AppSidebar
            services={services}
            pages={Object.keys(pages) as SettingsPage[]}
            view={view}
            setView={setView}
            onHide={() => setSidebarHidden(true)}
            focusSearch={focusSearch}
          />
        )}
        <div className={hidden ? "main-frame sidebar-hidden" : "main-frame"}>
          <main className="main">
            <Notices services={services} />
            {hidden && <ShowSidebar onShow={() => setSidebarHidden(false)} />}
            {view.mode === "chat" && (
              <Workspace
                chats={services.chats}
                choice={services.choice}
                actions={actions}
                models={services.models}
                browser={services.browser}
                sender={sender}
                onCloud={() => openSettings("cloud")}
                onExplore={() => openSettings("explore")}
                projects={services.projects}
                onOpenProject={(id) => setView({ mode: "project", id })}
                terminal={inShell() ? { open: terminalOpen, toggle: toggleTerminal } : undefined}
                knowledge={services.knowledge}
                onKnowledgeView={() => setView({ mode: "data" })}
                onAddData={knowledge.addToKnowledge}
                drafts={services.drafts}
              />
            )}
            <ViewPage view={view} services={services} setView={setView} pages={pages} knowledge={knowledge.requests} />
          </main>
        </div>
        <ReportHost
          storage={feedbackStorage}
          model={() => services.choice.current()?.label}
          pickPictures={pickReportPictures}
          notice={showToast}
        />
        <Toasts />
      </div>
    </ChatHostProvider>
  );
}
