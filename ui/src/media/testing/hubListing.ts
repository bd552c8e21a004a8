// The hub's listing of the media models' files, as `net_fetch` answers it in tests that run the
// real commands: every file of the picture, video and speech catalogues, each with an LFS digest of
// its own (`listedDigest`), unless a test lists a file without one.

import { createHash } from "node:crypto";
import type { Handler } from "../../chat/testing/backend";
import { BetterSpeechModel } from "../betterSpeechModel";
import { IMAGE_MODELS } from "../imageCatalog";
import { VIDEO_MODELS } from "../videoCatalog";

/** The digest the listing gives a file. */
export function listedDigest(repo: string, path: string): string {
  return createHash("sha256").update(`${repo}/${path}`).digest("hex");
}

function cataloguePlaces(): Array<{ repo: string; path: string }> {
  return [
    ...IMAGE_MODELS.flatMap((model) => model.files.map(({ repo, path }) => ({ repo, path }))),
    ...VIDEO_MODELS.flatMap((model) => model.files.flatMap((file) => (file.hub ? [file.hub] : []))),
    { repo: BetterSpeechModel.repo, path: BetterSpeechModel.file },
  ];
}

/**
 * A `net_fetch` handler that answers the hub's details of a repository (on its main branch or at a
 * revision) with its catalogue files; the files named in `withoutDigest` ("{repo}/{path}") are
 * listed without an LFS digest.
 */
export function hubListingHandler(withoutDigest: readonly string[] = []): Handler {
  return (args) => {
    const url = new URL((args as { url: string }).url);
    const repo = /^\/api\/models\/([^/]+\/[^/]+)/.exec(url.pathname)?.[1] ?? "";
    const siblings = cataloguePlaces()
      .filter((place) => place.repo === repo)
      .map(({ path }) =>
        withoutDigest.includes(`${repo}/${path}`)
          ? { rfilename: path, size: 1 }
          : { rfilename: path, size: 1, lfs: { size: 1, sha256: listedDigest(repo, path) } },
      );
    return {
      url: url.toString(),
      status: 200,
      contentType: "application/json",
      text: JSON.stringify({ id: repo, siblings }),
      truncated: false,
    };
  };
}
