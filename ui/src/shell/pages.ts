// The shell's settings pages. They are not on the first screen, so the page loads them on demand, in
// a chunk of their own.

export { AppearancePage } from "./AppearancePage";
export { MemoryPage } from "./MemoryPage";
export { PermissionsPage } from "./PermissionsPage";
