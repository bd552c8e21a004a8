// A picture from outside, shown only once the picture gate has judged its header: past the gate's
// bounds the view shows the file's name and why it is not drawn, and the picture is never decoded.

import { useEffect, useMemo, useState } from "react";
import { judgeAddress, judgePicture, type PictureJudgement } from "../lib/pictureGate";
import "./gatedPicture.css";

export interface GatedPictureProps {
  /** A Base64 data address, or the picture's bytes. */
  source: string | Blob;
  /** The file's name, shown with the sentence when the picture is refused. */
  name: string;
  /** False where the file's name is already shown beside the picture. */
  withName?: boolean | undefined;
  alt?: string | undefined;
  /** The picture's class; the sentence shown instead keeps its own layout. */
  className?: string | undefined;
  width?: number | undefined;
  height?: number | undefined;
}

interface Shown {
  source: Blob;
  judged: PictureJudgement;
  url?: string;
}

// A Blob is read and judged before an object address is made for it; the address goes with it.
function useBlobPicture(source: Blob | undefined): Shown | undefined {
  const [shown, setShown] = useState<Shown | undefined>();
  useEffect(() => {
    if (!source) return;
    let current = true;
    let url: string | undefined;
    source.arrayBuffer().then(
      (bytes) => {
        if (!current) return;
        const judged = judgePicture(new Uint8Array(bytes));
        if (judged.ok) url = URL.createObjectURL(source);
        setShown(url ? { source, judged, url } : { source, judged });
      },
      () => {
        if (current) setShown({ source, judged: judgePicture(new Uint8Array()) });
      },
    );
    return () => {
      current = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [source]);
  return shown?.source === source ? shown : undefined;
}

/** What a view shows instead of a picture it does not draw: the file's name and why. */
export function RefusedPicture({ name, why }: { name?: string | undefined; why: string }) {
  return (
    <span className="picture-refused" role="note">
      {name !== undefined && <span className="picture-refused-name">{name} </span>}
      {why}
    </span>
  );
}

export function GatedPicture({ source, name, withName = true, alt, className, width, height }: GatedPictureProps) {
  const address = typeof source === "string" ? source : undefined;
  const addressJudged = useMemo(() => (address === undefined ? undefined : judgeAddress(address)), [address]);
  const fromBlob = useBlobPicture(typeof source === "string" ? undefined : source);
  const judged = addressJudged ?? fromBlob?.judged;
  const url = address ?? fromBlob?.url;
  if (!judged) return null;
  if (!judged.ok) return <RefusedPicture name={withName ? name : undefined} why={judged.why} />;
  return <img className={className} src={url} alt={alt ?? name} width={width} height={height} />;
}
