import { useState, type ReactNode } from "react";
import { mathTypesetter, useLazyModule } from "./loaders";
import { typeset } from "./math";

export interface MathViewProps {
  tex: string;
  /** The Unicode form, shown until KaTeX is there and whenever it cannot typeset the TeX. */
  text: string;
  display: boolean;
  streaming?: boolean;
  /** Follows a display block inside its frame (the stream caret). */
  children?: ReactNode;
}

/** Typeset math, or its Unicode fallback. */
export function MathView({ tex, text, display, streaming = false, children }: MathViewProps) {
  const katex = useLazyModule(mathTypesetter.loaded(), mathTypesetter.load, true);
  const [lastGood, setLastGood] = useState<string | undefined>(undefined);
  let markup = katex ? typeset(katex, tex, display) : undefined;
  if (display) {
    // While a display block is being written its TeX is often momentarily incomplete: keep the
    // last form that typeset instead of flickering back to plain text.
    if (markup !== undefined && markup !== lastGood) setLastGood(markup);
    else if (markup === undefined && streaming) markup = lastGood;
  }

  if (!display) {
    return markup !== undefined ? (
      <span className="md-math md-katex" dangerouslySetInnerHTML={{ __html: markup }} />
    ) : (
      <span className="md-math">{text}</span>
    );
  }
  return markup !== undefined ? (
    <div className="md-math-block md-katex">
      <span dangerouslySetInnerHTML={{ __html: markup }} />
      {children}
    </div>
  ) : (
    <div className="md-math-block">
      {text}
      {children}
    </div>
  );
}
