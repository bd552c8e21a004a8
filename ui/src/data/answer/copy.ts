// Copying a view's text to the clipboard, with the short notice that says it worked.

import { showToast } from "../../components/toasts";
import { errorText } from "../../lib/errors";

export async function copyWithNotice(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    showToast("Copied");
  } catch (error) {
    showToast(errorText(error, "Couldn't copy"));
  }
}
