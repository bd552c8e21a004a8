// The page's way to the backend's documents folder: the files the assistant makes are stored
// there, then read, opened, shown, measured and saved by id and name, and removed with their chat.

import { invoke } from "../bridge";

/** A stored document, as `store` answers it and as chat entries keep it. */
export interface StoredDocument {
  id: string;
  name: string;
  sizeBytes: number;
}

/** The ids of the files that deleted chats made or kept, by kind. */
export interface ChatFiles {
  images: string[];
  videos: string[];
  documents: string[];
  attachments: string[];
}

type Call = typeof invoke;

export class DocumentFiles {
  constructor(private readonly call: Call = invoke) {}

  /**
   * Stores a file's bytes under a new id. The name travels in a header, which carries only ASCII,
   * so it is sent URI-encoded and the backend decodes it.
   */
  store(name: string, bytes: ArrayBuffer | Uint8Array): Promise<StoredDocument> {
    // Never a Blob: the window's web view cannot send one as a request body. The bridge sends a
    // view's bytes as an ArrayBuffer of their own.
    return this.call<StoredDocument>("document_store", bytes, { headers: { "x-name": encodeURIComponent(name) } });
  }

  /** Opens the file in the desktop's default application for its kind. */
  async open(id: string, name: string): Promise<void> {
    await this.call("document_open", { id, name });
  }

  /** Shows the file in the file manager. */
  async reveal(id: string, name: string): Promise<void> {
    await this.call("document_reveal", { id, name });
  }

  /** Asks where to save a copy; false when the user cancelled. */
  save(id: string, name: string): Promise<boolean> {
    return this.call<boolean>("document_save", { id, name });
  }

  /** The file's size in bytes, or null when it is no longer on this computer. */
  size(id: string, name: string): Promise<number | null> {
    return this.call<number | null>("document_size", { id, name });
  }

  /** The stored file's bytes. */
  file(id: string, name: string): Promise<ArrayBuffer> {
    return this.call<ArrayBuffer>("document_file", { id, name });
  }

  /** The bytes of a kept copy of an attached file. */
  attachment(id: string, name: string): Promise<ArrayBuffer> {
    return this.call<ArrayBuffer>("attachment_file", { id, name });
  }

  /** Removes the files of deleted chats; whatever cannot be removed stays where it is. */
  async deleteChatFiles(files: ChatFiles): Promise<void> {
    await this.call("chat_files_delete", { files });
  }
}

/** The page's one facade over the documents folder. */
export const documentFiles = new DocumentFiles();
