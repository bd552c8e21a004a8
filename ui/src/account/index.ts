// The account feature: the account this computer is signed in to, its settings page and the
// account menu at the foot of the sidebar.
export { AccountMenu } from "./AccountMenu";
export type { AccountMenuPage } from "./AccountMenu";
export { AccountState, backendAccountCommands, profileKey } from "./accountState";
export type { AccountCommands, AccountProfile, AccountStatus } from "./accountState";
export { followAccount } from "./followAccount";
export type { AccountFollowers } from "./followAccount";
export { RemoteConfig, dismissAnnouncement, readDismissed, refreshWithAccount } from "./remoteConfig";
export { AnnouncementBanners, MaintenanceNotice, UnsupportedVersionBanner } from "./RemoteNotices";
export type { UpdateStatus } from "./RemoteNotices";
