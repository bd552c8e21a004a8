// The pages beside the chat view: the knowledge base, the projects and the settings pages, each in
// a chunk of its own that loads the first time the page is shown.

import { lazy, Suspense, type ReactNode } from "react";
import { connectionName, type ConnectorList } from "../connectors";
import type { ChatSources, FilePreview } from "../data";
import type { OpenRequest } from "../local";
import type { PermissionConnectorList, SettingsPage, View } from "../shell";
import type { Services } from "./services";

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

// Explore's pending request to show a repository; the page acknowledges each once it is handled.
export interface ExploreRequests {
  request: OpenRequest | undefined;
  onOpened: (seq: number) => void;
}

export function settingsPages(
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

/** What the knowledge base's page is handed: a chat attachment being added, and a chat to open. */
export interface KnowledgeRequests {
  incoming: FilePreview[] | undefined;
  onIncomingTaken: () => void;
  onChat: (scope: ChatSources) => void;
}

// The page of a view other than the chat, under the banners; nothing for the chat view.
export function ViewPage({
  view,
  services,
  setView,
  pages,
  knowledge,
}: {
  view: View;
  services: Services;
  setView: (view: View) => void;
  pages: Partial<Record<SettingsPage, () => ReactNode>>;
  knowledge: KnowledgeRequests;
}) {
  const region = (label: string, page: ReactNode) => (
    <div className="scroll settings-scroll" role="region" tabIndex={0} aria-label={label}>
      <Suspense fallback={null}>{page}</Suspense>
    </div>
  );
  if (view.mode === "data")
    return region("Knowledge base", <KnowledgeView store={services.knowledge} {...knowledge} />);
  if (view.mode === "projects")
    return region(
      "Projects",
      <ProjectsPage
        projects={services.projects}
        chats={services.chats}
        onOpen={(id) => setView({ mode: "project", id })}
      />,
    );
  if (view.mode === "project")
    return region(
      "Project",
      <ProjectPage
        id={view.id}
        projects={services.projects}
        chats={services.chats}
        permissions={services.permissions}
        onChat={() => setView({ mode: "chat" })}
        onLeave={() => setView({ mode: "projects" })}
      />,
    );
  const page = view.mode === "settings" ? pages[view.page] : undefined;
  return page === undefined ? null : region("Settings page", page());
}
