// Looking through the files an app run left behind.
import { lstatSync, readdirSync } from "node:fs";
import { join } from "node:path";

// Every regular file under `folder`, except the keychain's own store, which holds secrets by design.
export function filesUnder(folder: string): string[] {
  const files: string[] = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    const stat = lstatSync(path);
    if (stat.isDirectory()) {
      if (name !== "keyrings") files.push(...filesUnder(path));
    } else if (stat.isFile()) {
      files.push(path);
    }
  }
  return files;
}
