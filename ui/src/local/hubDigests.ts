// The digests that every model file the app fetches from the hub is checked against: each file
// takes the one the hub lists for it when the download starts (its LFS object id, the file's
// SHA-256), and the backend refuses bytes that do not match. Chat, picture, video and speech
// downloads all go through here.

import { errorText } from "../lib/errors";
import { HUB_TEXTS, HubClient } from "./hub/hubClient";
import type { DownloadFile } from "./modelFiles";

export const DOWNLOAD_TEXTS = {
  unchecked: (file: string) =>
    `Hugging Face lists no checksum for ${file}, so it couldn't be checked and wasn't downloaded.`,
} as const;

/** Where a file of a download lies on the hub: its repository, path, and pinned revision if any. */
export interface HubPlace {
  repo: string;
  path: string;
  revision?: string;
}

/**
 * What the hub's listing tells of a repository's files (at a revision, else on its main branch):
 * each one's digest, null where it has none.
 */
export interface HubListing {
  fileDigests(repo: string, revision?: string): Promise<Map<string, string | null>>;
}

/** The hub's listing for downloads that keep no hub client of their own. */
export const hubListing: HubListing = {
  fileDigests: (repo, revision) => new HubClient(() => undefined).fileDigests(repo, revision),
};

/**
 * The files with the digest the hub lists for each now, each repository's listing read once.
 * `places` pairs with `files`; a file without a place (one that does not come from the hub) passes
 * as it is. Throws the sentence why the download must not start: the listing could not be read, or
 * lists a file without a digest or not at all. Then none of the files is fetched.
 */
export async function withListedDigests(
  listing: HubListing,
  files: readonly DownloadFile[],
  places: ReadonlyArray<HubPlace | undefined>,
): Promise<DownloadFile[]> {
  const listed = new Map<string, Map<string, string | null>>();
  const checked: DownloadFile[] = [];
  for (const [index, file] of files.entries()) {
    const place = places[index];
    if (place === undefined) {
      checked.push(file);
      continue;
    }
    const key = `${place.repo}@${place.revision ?? ""}`;
    let digests = listed.get(key);
    if (digests === undefined) {
      try {
        digests = await listing.fileDigests(place.repo, place.revision);
      } catch (error) {
        throw new Error(errorText(error, HUB_TEXTS.detailsFailed), { cause: error });
      }
      listed.set(key, digests);
    }
    const sha256 = digests.get(place.path);
    if (sha256 === undefined || sha256 === null) throw new Error(DOWNLOAD_TEXTS.unchecked(file.name));
    checked.push({ ...file, sha256 });
  }
  return checked;
}
