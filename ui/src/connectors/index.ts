// The connectors' services that other parts of the page use.
export { browserConnectorBackend, desktopConnectorBackend, DESKTOP_ONLY } from "./backend";
export type { ConnectError, ConnectorBackend } from "./backend";
export { ConnectorList, connectionKey } from "./store";
export { budgetFor, isSmallModel } from "./toolset";
export { connectionName, isCustom, mentionName, slug } from "./names";
export type * from "./types";
