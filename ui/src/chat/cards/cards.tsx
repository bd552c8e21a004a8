import { useEffect, useState, type ReactNode } from "react";
import { invoke } from "../../bridge";
import type { CreatedFile, CreatedImage, CreatedVideo } from "./types";
import { useChatHost } from "../host";
import { durationText, bytesText } from "../../lib/format";
import { FORMAT_LABELS, formatRate, videoLength } from "./formats";
import { GatedPicture } from "../../components/GatedPicture";

interface Fetched {
  /** The id (and name) the bytes were fetched for, so that a stale result is never shown. */
  key: string;
  blob?: Blob;
  url?: string;
  missing?: boolean;
}

/**
 * Fetches a stored file's bytes through `command` {id} as an object address for the page,
 * released when the card goes or its id changes. A failure marks the file missing.
 */
function useStoredFile(command: string, id: string, type: string): Fetched | undefined {
  const [fetched, setFetched] = useState<Fetched | undefined>(undefined);
  useEffect(() => {
    let current = true;
    let url: string | undefined;
    invoke<ArrayBuffer>(command, { id }).then(
      (bytes) => {
        if (!current) return;
        const blob = new Blob([bytes], { type });
        url = URL.createObjectURL(blob);
        setFetched({ key: id, blob, url });
      },
      () => {
        if (current) setFetched({ key: id, missing: true });
      },
    );
    return () => {
      current = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [command, id, type]);
  return fetched?.key === id ? fetched : undefined;
}

/** What sets the picture and video cards apart. */
interface MediaKind {
  /** The word the card's sentences use. */
  noun: "picture" | "video";
  className: string;
  /** The command that answers the stored bytes, and the one that saves them under a name. */
  fileCommand: string;
  saveCommand: string;
  type: string;
  /** Pictures can be copied to the clipboard; the clipboard takes no video. */
  copies: boolean;
}

const PICTURE: MediaKind = {
  noun: "picture",
  className: "created-picture",
  fileCommand: "image_file",
  saveCommand: "image_save",
  type: "image/png",
  copies: true,
};

const VIDEO: MediaKind = {
  noun: "video",
  className: "created-video",
  fileCommand: "video_file",
  saveCommand: "video_save",
  type: "video/webm",
  copies: false,
};

interface MediaCardProps {
  kind: MediaKind;
  id: string;
  prompt: string;
  caption: string;
  /** The element that shows the fetched file, from its bytes or its object address. */
  show: (blob: Blob, url: string) => ReactNode;
}

/** A picture or video the assistant made: the file once fetched, its caption, Save (and Copy). */
function MediaCard({ kind, id, prompt, caption, show }: MediaCardProps) {
  const host = useChatHost();
  const file = useStoredFile(kind.fileCommand, id, kind.type);
  const [status, setStatus] = useState("");

  const save = async () => {
    setStatus("");
    try {
      if (await invoke<boolean>(kind.saveCommand, { id, name: prompt })) host.showToast("Saved");
    } catch (error) {
      setStatus(host.errorText(error, `Couldn't save the ${kind.noun}`));
    }
  };
  const copy = async () => {
    setStatus("");
    try {
      await navigator.clipboard.write([new ClipboardItem({ [kind.type]: file!.blob! })]);
      host.showToast("Copied");
    } catch {
      setStatus(`Couldn't copy the ${kind.noun}; use Save instead`);
    }
  };

  return (
    <figure className={`card ${kind.className}`}>
      {file?.url && file.blob ? (
        show(file.blob, file.url)
      ) : (
        <div className="card-placeholder">
          {file?.missing ? `This ${kind.noun} is no longer on this computer.` : `Loading the ${kind.noun}…`}
        </div>
      )}
      <figcaption>{caption}</figcaption>
      {file?.url && (
        <div className="card-buttons">
          <button type="button" className="small-btn ghost" onClick={save}>
            Save
          </button>
          {kind.copies && (
            <button type="button" className="small-btn ghost" onClick={copy}>
              Copy
            </button>
          )}
        </div>
      )}
      {status && <p className="card-status">{status}</p>}
    </figure>
  );
}

/** A picture the assistant made. */
export function CreatedPicture({ image }: { image: CreatedImage }) {
  let caption = `${image.prompt} · ${image.model} · ${image.width}×${image.height}`;
  if (image.seconds !== undefined) caption += ` · made in ${durationText(image.seconds)}`;
  return (
    <MediaCard
      kind={PICTURE}
      id={image.id}
      prompt={image.prompt}
      caption={caption}
      show={(blob) => <GatedPicture source={blob} name={image.prompt} width={image.width} height={image.height} />}
    />
  );
}

/** A video the assistant made. */
export function CreatedVideo({ video }: { video: CreatedVideo }) {
  let caption = `${video.prompt} · ${video.model} · ${video.width}×${video.height} · ${videoLength(video.frames, video.fps)} s`;
  if (video.seconds !== undefined) {
    const rate = formatRate(video.frames / video.seconds);
    caption += ` · ${video.frames} frames in ${durationText(video.seconds)} (${rate} frames/s)`;
  }
  caption += " · experimental";
  return (
    <MediaCard
      kind={VIDEO}
      id={video.id}
      prompt={video.prompt}
      caption={caption}
      show={(_blob, url) => (
        <video
          src={url}
          width={video.width}
          height={video.height}
          aria-label={video.prompt}
          muted
          loop
          playsInline
          autoPlay
          controls
        />
      )}
    />
  );
}

function FileIcon({ format }: { format: CreatedFile["format"] }) {
  const kind = format === "xlsx" || format === "csv" ? "sheet" : format === "pptx" ? "slides" : "document";
  return <span className={`file-icon file-icon-${kind}`} aria-hidden="true" />;
}

/** A document file the assistant wrote. */
export function FileCard({ file }: { file: CreatedFile }) {
  const host = useChatHost();
  const missing = useFileGone(file);
  const [status, setStatus] = useState("");

  const act = async (action: "open" | "save" | "reveal") => {
    setStatus("");
    try {
      if (action === "save") {
        if (await host.documents.save(file.id, file.name)) host.showToast("Saved");
      } else {
        await host.documents[action](file.id, file.name);
      }
    } catch (error) {
      setStatus(host.errorText(error, "That didn't work"));
    }
  };

  const details: string[] = [FORMAT_LABELS[file.format] ?? file.format];
  if (file.pages !== undefined) details.push(`${file.pages} page${file.pages === 1 ? "" : "s"}`);
  details.push(bytesText(file.sizeBytes));
  const mac = /mac/i.test(host.platform);
  return (
    <div className={missing ? "card file-card missing" : "card file-card"}>
      <div className="file-card-head">
        <FileIcon format={file.format} />
        <div>
          <div className="file-card-name">{file.name}</div>
          <div className="file-card-line">{missing ? "No longer on this computer" : details.join(" · ")}</div>
          {file.tooLong && (
            <div className="file-card-warning">
              Too long for one page even at the smallest readable size; ask to shorten it.
            </div>
          )}
        </div>
      </div>
      {!missing && (
        <div className="card-buttons">
          <button type="button" className="small-btn ghost" onClick={() => act("open")}>
            Open
          </button>
          <button type="button" className="small-btn ghost" onClick={() => act("save")}>
            Save as…
          </button>
          <button type="button" className="small-btn ghost" onClick={() => act("reveal")}>
            {mac ? "Show in Finder" : "Show in folder"}
          </button>
        </div>
      )}
      {status && (
        <p className="card-status" role="status">
          {status}
        </p>
      )}
      <FileChanges file={file} />
    </div>
  );
}

/** Whether the file is known to be gone from this computer (asked once per file). */
function useFileGone(file: CreatedFile): boolean {
  const host = useChatHost();
  const key = `${file.id}\n${file.name}`;
  const [gone, setGone] = useState<string | undefined>(undefined);
  useEffect(() => {
    let current = true;
    host.documents.size(file.id, file.name).then(
      (size) => {
        if (current && size === null) setGone(key);
      },
      () => {
        // Whether the file is still there is unknown: the card stays as it is.
      },
    );
    return () => {
      current = false;
    };
  }, [host.documents, file.id, file.name, key]);
  return gone === key;
}

/** What a reworked file changed, and what it could not do. */
function FileChanges({ file }: { file: CreatedFile }) {
  return (
    <>
      {file.changes && file.changes.length > 0 && (
        <div className="file-card-changes">
          Changed (your original is as it was):
          <ul>
            {file.changes.map((change, k) => (
              <li key={k}>{change}</li>
            ))}
          </ul>
        </div>
      )}
      {file.problems && file.problems.length > 0 && (
        <p className="file-card-problems">{"Not done: " + file.problems.join("; ")}</p>
      )}
    </>
  );
}
