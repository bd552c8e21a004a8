// The shell feature: navigation, sidebar and the settings pages of the shell.
export { KeychainNotice } from "./KeychainNotice";
export type { PermissionConnector, PermissionConnectorList } from "./PermissionsPage";
export { Sidebar } from "./Sidebar";
export type { SidebarChatList, SidebarProject, SidebarProjectList } from "./Sidebar";
export { SETTINGS_ENTRIES, sameView } from "./view";
export type { SettingsPage, View } from "./view";
