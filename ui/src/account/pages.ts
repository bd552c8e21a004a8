// The Account settings page. It is not on the first screen, so the page loads it on demand, in a
// chunk of its own.

export { AccountPage } from "./AccountPage";
