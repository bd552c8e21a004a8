// The form that sets up a server, or edits one: for a program on this computer, or by address.

import type { SetupProps } from "./connectorFields";
import { LocalForm } from "./LocalForm";
import { RemoteForm } from "./RemoteForm";

export function SetupForm(props: SetupProps) {
  const local = props.server?.kind === "local" || props.replacing?.command !== undefined || props.local === true;
  return local ? <LocalForm {...props} /> : <RemoteForm {...props} />;
}
