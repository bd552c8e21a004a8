// The document model that every made file starts from: the assistant's Markdown read into a title
// and a flat list of blocks, plus the style the user asked for.

/** A piece of inline text with its marks. */
export interface Run {
  text: string;
  bold?: boolean;
  italic?: boolean;
  code?: boolean;
  /** The address of a link (http, https or mailto only). */
  link?: string;
}

export interface TableCell {
  text: string;
  bold?: boolean;
  code?: boolean;
}

export type ColumnAlign = "left" | "center" | "right";

export interface ListItem {
  content: Run[];
  level: 0 | 1;
  ordered: boolean;
}

export type Block =
  | { kind: "title"; content: Run[] }
  | { kind: "heading"; level: 2 | 3 | 4; content: Run[]; right?: string }
  | { kind: "paragraph"; content: Run[] }
  | { kind: "list"; items: ListItem[] }
  | { kind: "table"; header: TableCell[]; rows: TableCell[][]; align: ColumnAlign[] }
  | { kind: "quote"; paragraphs: Run[][] }
  | { kind: "code"; text: string }
  | { kind: "image"; picture: string; caption: string }
  | { kind: "rule" }
  | { kind: "pageBreak" };

export type BlockOf<Kind extends Block["kind"]> = Extract<Block, { kind: Kind }>;

export interface DocumentModel {
  title?: string;
  blocks: Block[];
  /** Image links that named no picture of this chat; present only when above 0. */
  droppedImages?: number;
}

export type Template = "document" | "report" | "letter" | "resume";

export interface DocumentStyle {
  template: Template;
  paper: "A4" | "Letter";
  landscape: boolean;
  /** "#" and 3 or 6 hexadecimal digits; anything else falls back to the default accent. */
  accent?: string;
  font: "sans" | "serif";
  pageNumbers: boolean;
  onePage: boolean;
  /** Below 1 while a page is being fitted. */
  scale?: number;
}

/** A loaded picture: its PNG bytes and its size in pixels. */
export interface Picture {
  png: Uint8Array;
  width: number;
  height: number;
}

export type Pictures = ReadonlyMap<string, Picture>;

export interface RenderedPdf {
  bytes: Uint8Array;
  pages: number;
}

export interface FittedPdf {
  pdf: RenderedPdf;
  scale: number;
  tooLong: boolean;
}
