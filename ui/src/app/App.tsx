// The root of the page: creates the services once, listens to the menu, the shortcuts and the
// window's width, hands the chat views the page's services, and lays out the sidebar beside the
// main area with its banners and the current view.

import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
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
import { installPhoneBridge } from "../api";
import { inShell } from "../bridge";
import {
  ChatHostProvider,
  dropUnknownCitations,
  linkSourceMentions,
  renumberCitations,
  type Attachment,
  type ChatHost,
} from "../chat";
import { SidebarIcon } from "../components/icons";
import { connectionName, type ConnectorList } from "../connectors";
import { MAX_MEMORY, answerViews, type ChatSources, type FilePreview } from "../data";
import { ChangeSetSummary, projectAnswerViews } from "../projects";
import { AttachmentChip, attachmentFiles, documentFiles } from "../documents";
import { showAlert } from "../components/dialogs";
import { showToast, Toasts } from "../components/toasts";
import { errorText, localTimes } from "../lib/errors";
import { productName } from "../lib/product";
import { onModelLinks } from "../lib/links";
import { bindQuitKey, closeWindow, onAppMenu, openExternal } from "../lib/shellActions";
import { applyTheme, readTheme } from "../lib/theme";
import { KeychainNotice, Sidebar, type PermissionConnectorList, type SettingsPage, type View } from "../shell";
import type { OpenRequest } from "../local";
import { chatActions } from "./chatActions";
import { installLocalApi } from "./localApi";
import { usePendingSend } from "./pendingSend";
import { createServices, type Services } from "./services";
import { Workspace } from "./Workspace";

const NARROW_WINDOW = "(max-width: 900px)";

// The Projects page and a project's page, in a chunk of their own as the settings pages below.
const ProjectsPage = lazy(() => import("../projects/pages").then((pages) => ({ default: pages.ProjectsPage })));
const ProjectPage = lazy(() => import("../projects/pages").then((pages) => ({ default: pages.ProjectPage })));

// The knowledge-base page, in a chunk of its own as well.
const KnowledgeView = lazy(() => import("../data/pages").then((pages) => ({ default: pages.KnowledgeView })));

// The settings pages are not on the first screen: each feature's pages come in a chunk of their own,
// loaded the first time one of them is shown, which keeps them out of the chunk that boots the page.
const AccountPage = lazy(() => import("../account/pages").then((pages) => ({ default: pages.AccountPage })));
const ExplorePage = lazy(() => import("../local/pages").then((pages) => ({ default: pages.ExplorePage })));
const LibraryPage = lazy(() => import("../local/pages").then((pages) => ({ default: pages.LibraryPage })));
const RunningPage = lazy(() => import("../local/pages").then((pages) => ({ default: pages.RunningPage })));
const ModelSettingsPage = lazy(() => import("../local/pages").then((pages) => ({ default: pages.ModelSettingsPage })));
const AppearancePage = lazy(() => import("../shell/pages").then((pages) => ({ default: pages.AppearancePage })));
const MemoryPage = lazy(() => import("../shell/pages").then((pages) => ({ default: pages.MemoryPage })));
const PermissionsPage = lazy(() => import("../shell/pages").then((pages) => ({ default: pages.PermissionsPage })));
const WebSearchPage = lazy(() => import("../web/pages").then((pages) => ({ default: pages.WebSearchPage })));
const ConnectorsPage = lazy(() => import("../connectors/pages").then((pages) => ({ default: pages.ConnectorsPage })));
const LocalApiPage = lazy(() => import("../api/pages").then((pages) => ({ default: pages.LocalApiPage })));
const ApiKeysPage = lazy(() => import("../chat/pages").then((pages) => ({ default: pages.ApiKeysPage })));
const ImageSettingsPage = lazy(() => import("../media/pages").then((pages) => ({ default: pages.ImageSettingsPage })));
const VideoSettingsPage = lazy(() => import("../media/pages").then((pages) => ({ default: pages.VideoSettingsPage })));
const SpeechPage = lazy(() => import("../media/pages").then((pages) => ({ default: pages.SpeechPage })));

// What the chat views use of the page: its links, failure sentences, time stamps and toasts, the
// chat engine's citation functions, and the neighbouring features' attachments, made documents,
// memory limit and the views of the data tools' results. The same object on every drawing.
const chatHost: Partial<ChatHost> = {
  openExternal,
  errorText,
  localTimes,
  showToast,
  productName,
  citations: { drop: dropUnknownCitations, renumber: renumberCitations, linkMentions: linkSourceMentions },
  views: { AttachmentChip, ...answerViews, ...projectAnswerViews, ChangeSetSummary },
  attachments: attachmentFiles,
  documents: documentFiles,
  memoryLimit: MAX_MEMORY,
  openFeedback: (text) => openReport(undefined, text),
};

// The pictures the attachment picker gives, for a problem report: those that could be read.
async function pickReportPictures(): Promise<string[]> {
  const picked = await attachmentFiles.pick();
  return picked.flatMap((file) =>
    file.kind === "image" && file.error === undefined && typeof file.image === "string" ? [file.image] : [],
  );
}

// Explore's pending request to show a repository; the page acknowledges each once it is handled.
interface ExploreRequests {
  request: OpenRequest | undefined;
  onOpened: (seq: number) => void;
}

function settingsPages(
  services: Services,
  setView: (view: View) => void,
  explore: ExploreRequests,
): Partial<Record<SettingsPage, () => ReactNode>> {
  return {
    account: () => (
      <AccountPage
        account={services.account}
        onHostedLoaded={() => void services.choice.loadModels("hosted")}
        updates={services.updates}
        restart={services.restart}
      />
    ),
    explore: () => <ExplorePage manager={services.models} request={explore.request} onOpened={explore.onOpened} />,
    library: () => <LibraryPage manager={services.models} />,
    running: () => (
      <RunningPage manager={services.models} onLibrary={() => setView({ mode: "settings", page: "library" })} />
    ),
    model: () => <ModelSettingsPage manager={services.models} />,
    appearance: () => <AppearancePage />,
    memory: () => <MemoryPage memory={services.memory} />,
    web: () => <WebSearchPage settings={services.web} />,
    localApi: () => <LocalApiPage settings={services.localApi} />,
    connectors: () => <ConnectorsPage connectors={services.connectors} />,
    permissions: () => (
      <PermissionsPage approvals={services.permissions} connectors={permissionConnectors(services.connectors)} />
    ),
    cloud: () => (
      <ApiKeysPage registry={services.choice} onOpenMemory={() => setView({ mode: "settings", page: "memory" })} />
    ),
    images: () => (
      <ImageSettingsPage images={services.imageModels} alwaysAllowed={services.permissions.allows("image")} />
    ),
    videos: () => <VideoSettingsPage videos={services.videoModels} />,
    speech: () => <SpeechPage />,
  };
}

// The Permissions page lists the custom connectors by the names the connector page shows.
function permissionConnectors(connectors: ConnectorList): PermissionConnectorList {
  return {
    get version() {
      return connectors.version;
    },
    subscribe: (listener) => connectors.subscribe(listener),
    get custom() {
      return connectors.custom.map((c) => ({ id: c.id, name: connectionName(c), account: c.account }));
    },
  };
}

function narrowWindow(): boolean {
  return typeof matchMedia === "function" && matchMedia(NARROW_WINDOW).matches;
}

export function App() {
  const [services] = useState(() => {
    // The saved theme first, so that nothing is ever drawn in the wrong one.
    applyTheme(readTheme());
    return createServices();
  });
  const [view, setView] = useState<View>({ mode: "chat" });
  const [openRequest, setOpenRequest] = useState<OpenRequest | undefined>();
  const onOpened = useCallback(
    (seq: number) => setOpenRequest((current) => (current?.seq === seq ? undefined : current)),
    [],
  );
  const pages = settingsPages(services, setView, { request: openRequest, onOpened });
  const [actions] = useState(() => chatActions(services.chats, services.chatModel));
  const [sidebarHidden, setSidebarHidden] = useState(narrowWindow);
  const [focusSearch, setFocusSearch] = useState(0);
  const sender = usePendingSend(services);
  // The terminal panel under a project's chat; its shells keep running while it is hidden.
  const [terminalOpen, setTerminalOpen] = useState(false);
  const toggleTerminal = useCallback(() => setTerminalOpen((open) => !open), []);
  // The announcements the user closed, kept over restarts.
  const [dismissedNotices, setDismissedNotices] = useState(readDismissed);
  const inChatView = useRef(true);
  // A chat attachment being added to the knowledge base, until its page takes it.
  const [incoming, setIncoming] = useState<FilePreview[] | undefined>();
  const takeIncoming = useCallback(() => setIncoming(undefined), []);
  const chatWith = useCallback(
    (scope: ChatSources) => {
      const chat = services.chats.create();
      void services.knowledge.setSelection(chat.id, scope);
      setView({ mode: "chat" });
    },
    [services],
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
    [services],
  );
  useLayoutEffect(() => {
    inChatView.current = view.mode === "chat";
  }, [view.mode]);

  // In place before the first frame is drawn (a layout effect, not a passive one, which runs only
  // after that frame and the answers that arrived meanwhile), so the menu, the keys and the links
  // work from the moment the window shows anything.
  useLayoutEffect(() => {
    const stops: Array<() => void> = [];

    stops.push(
      onAppMenu((item) => {
        if (item === "settings") setView({ mode: "settings", page: "appearance" });
        if (item === "check-updates") {
          setView({ mode: "settings", page: "account" });
          void services.updates.check(true);
        }
        if (item === "report-problem") void openReport();
      }),
    );

    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "k") {
        event.preventDefault();
        setSidebarHidden(false);
        setView((current) => (current.mode === "settings" ? { mode: "chat" } : current));
        setFocusSearch((count) => count + 1);
      }
    };
    window.addEventListener("keydown", onKey);
    stops.push(() => window.removeEventListener("keydown", onKey));

    // Ctrl+` shows or hides the terminal while a project's chat is shown. Caught on its way down,
    // since the terminal itself takes the keys typed into it.
    const onTerminalKey = (event: KeyboardEvent) => {
      if (!event.ctrlKey || event.altKey || event.metaKey || (event.key !== "`" && event.code !== "Backquote")) return;
      if (!inShell() || !inChatView.current || services.chats.active?.projectId === undefined) return;
      event.preventDefault();
      event.stopPropagation();
      setTerminalOpen((open) => !open);
    };
    window.addEventListener("keydown", onTerminalKey, true);
    stops.push(() => window.removeEventListener("keydown", onTerminalKey, true));

    if (inShell()) stops.push(bindQuitKey(closeWindow));

    // Other programs' requests to the local API are answered from the moment the page runs.
    if (inShell()) stops.push(installLocalApi(services));

    // A model page link, at start or from a later launch, opens Explore on its repository.
    let seq = 0;
    let stopLinks: (() => void) | undefined;
    let unmounted = false;
    void onModelLinks((id) => {
      seq += 1;
      setOpenRequest({ id, seq });
      setView({ mode: "settings", page: "explore" });
    }).then((stop) => {
      if (unmounted) stop();
      else stopLinks = stop;
    });
    stops.push(() => {
      unmounted = true;
      stopLinks?.();
    });

    // A link for the connectors, at start or from a later launch, opens their page.
    let linksSeen = 0;
    const followLinks = () => {
      if (services.connectors.linkCount === linksSeen) return;
      linksSeen = services.connectors.linkCount;
      setView({ mode: "settings", page: "connectors" });
    };
    followLinks();
    stops.push(services.connectors.subscribe(followLinks));

    if (typeof matchMedia === "function") {
      const narrow = matchMedia(NARROW_WINDOW);
      const onWidth = () => setSidebarHidden(narrow.matches);
      narrow.addEventListener("change", onWidth);
      stops.push(() => narrow.removeEventListener("change", onWidth));
    }

    return () => stops.forEach((stop) => stop());
  }, [services]);

  // Inside the app the phone may use this computer through the account, as the user allows.
  useEffect(() => {
    if (!inShell()) return undefined;
    return installPhoneBridge({ models: services.models, choice: services.choice, chats: services.chats });
  }, [services]);

  // A collapsed sidebar is hidden in the chat view only.
  const hidden = sidebarHidden && view.mode === "chat";
  const page = view.mode === "settings" ? pages[view.page] : undefined;

  return (
    <ChatHostProvider host={chatHost}>
      <div className="shell">
        {!hidden && (
          <Sidebar
            chats={services.chats}
            projects={services.projects}
            settingsPages={new Set(Object.keys(pages) as SettingsPage[])}
            knowledgeBase
            view={view}
            setView={setView}
            onHide={() => setSidebarHidden(true)}
            focusSearch={focusSearch}
            footer={
              <AccountMenu
                account={services.account}
                openSettings={(page) => setView({ mode: "settings", page })}
                updates={services.updates}
                restart={services.restart}
                reportProblem={() => void openReport()}
              />
            }
          />
        )}
        <main className={hidden ? "main sidebar-hidden" : "main"}>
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
          {hidden && (
            <button
              type="button"
              className="icon-btn expand"
              aria-label="Show the sidebar"
              title="Show the sidebar"
              onClick={() => setSidebarHidden(false)}
            >
              <SidebarIcon />
            </button>
          )}
          {view.mode === "chat" && (
            <Workspace
              chats={services.chats}
              choice={services.choice}
              actions={actions}
              models={services.models}
              browser={services.browser}
              sender={sender}
              onCloud={() => setView({ mode: "settings", page: "cloud" })}
              onExplore={() => setView({ mode: "settings", page: "explore" })}
              projects={services.projects}
              onOpenProject={(id) => setView({ mode: "project", id })}
              terminal={inShell() ? { open: terminalOpen, toggle: toggleTerminal } : undefined}
              knowledge={services.knowledge}
              onKnowledgeView={() => setView({ mode: "data" })}
              onAddData={addToKnowledge}
            />
          )}
          {view.mode === "data" && (
            <div className="scroll settings-scroll" role="region" tabIndex={0} aria-label="Knowledge base">
              <Suspense fallback={null}>
                <KnowledgeView
                  store={services.knowledge}
                  incoming={incoming}
                  onIncomingTaken={takeIncoming}
                  onChat={chatWith}
                />
              </Suspense>
            </div>
          )}
          {view.mode === "projects" && (
            <div className="scroll settings-scroll" role="region" tabIndex={0} aria-label="Projects">
              <Suspense fallback={null}>
                <ProjectsPage
                  projects={services.projects}
                  chats={services.chats}
                  onOpen={(id) => setView({ mode: "project", id })}
                />
              </Suspense>
            </div>
          )}
          {view.mode === "project" && (
            <div className="scroll settings-scroll" role="region" tabIndex={0} aria-label="Project">
              <Suspense fallback={null}>
                <ProjectPage
                  id={view.id}
                  projects={services.projects}
                  chats={services.chats}
                  permissions={services.permissions}
                  onChat={() => setView({ mode: "chat" })}
                  onLeave={() => setView({ mode: "projects" })}
                />
              </Suspense>
            </div>
          )}
          {page !== undefined && (
            <div className="scroll settings-scroll" role="region" tabIndex={0} aria-label="Settings page">
              <Suspense fallback={null}>{page()}</Suspense>
            </div>
          )}
        </main>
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
