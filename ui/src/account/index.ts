// The account feature: the account this computer is signed in to, its settings page and the
// account menu at the foot of the sidebar, and the updates of this copy of the app.
export { AccountMenu } from "./AccountMenu";
export type { AccountMenuPage } from "./AccountMenu";
export { AccountState, backendAccountCommands, profileKey } from "./accountState";
export type { AccountCommands, AccountProfile, AccountStatus } from "./accountState";
export { followAccount } from "./followAccount";
export { openHelp } from "./openHelp";
export type { AccountFollowers } from "./followAccount";
export { PackageUpdateSource, progressFraction } from "./updateSource";
export type { PackageAnswer, ShellServices, UpdateOffer, UpdateSource } from "./updateSource";
export { NOTIFIED_KEY, UPDATE_CHECK_EVERY_MS, UpdateChecker, updateBusy } from "./updateChecker";
export type { UpdateStatus } from "./updateChecker";
export { restartAction, restartReason } from "./restartForUpdate";
export type { RestartAction, RestartNeeds } from "./restartForUpdate";
export { feedbackStorage } from "./feedbackStorage";
export type { FeedbackReport, FeedbackStorage } from "./feedbackStorage";
export { openReport, reports, ReportState } from "./report";
export type { ReportStart } from "./report";
export { ReportHost } from "./ReportHost";
export { CrashNotice } from "./CrashNotice";
export { UpdateBanner } from "./UpdateViews";
export { RemoteConfig, dismissAnnouncement, readDismissed, refreshWithAccount } from "./remoteConfig";
export { AnnouncementBanners, MaintenanceNotice, UnsupportedVersionBanner } from "./RemoteNotices";
