// The approval and review cards as the tools that ask write them on a chat entry. The chat engine
// keeps these records open; their fields are the asking tools'.

import type { CardOption, ReviewCard } from "../engine";

/** A choice on an approval card, such as a picture's shape. */
export interface AskOption extends CardOption {
  key: string;
  label: string;
  /** The value chosen at first. */
  value: string;
  choices: { value: string; label: string }[];
}

/** The fields of an entry that make its approval card. */
export interface ApprovalCard {
  /** The action in words. */
  ask?: string | undefined;
  askOptions?: AskOption[] | undefined;
  askAllowLabel?: string | undefined;
  askAlways?: string | undefined;
}

export interface ReviewField {
  key: string;
  label: string;
  value: string;
  choices?: string[];
  readOnly?: boolean;
  multiline?: boolean;
}

export interface Review extends ReviewCard {
  title: string;
  /** The confirming button's text. */
  confirm: string;
  fields: ReviewField[];
}
