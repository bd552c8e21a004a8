// The Library page's account of the disk space the app takes, by category. It reads the usage
// again whenever `refreshKey` changes (the library's models and whether each is installed), and
// shows nothing while it has no answer or when the call failed.

import { useEffect, useState } from "react";
import { modelFiles, type StorageEntry } from "../modelFiles";
import { bytesText } from "../../lib/format";
import { STORAGE_USED_SUFFIX, storageCategories } from "../diskUsage";

export interface StorageSectionProps {
  refreshKey: string;
  /** The usage source; the backend's `storage_usage` unless a caller passes another. */
  load?: () => Promise<StorageEntry[]>;
}

export function StorageSection({ refreshKey, load = modelFiles.storage }: StorageSectionProps) {
  const [entries, setEntries] = useState<StorageEntry[] | null>(null);

  useEffect(() => {
    let current = true;
    load().then(
      (answer) => {
        if (current) setEntries(answer);
      },
      () => {
        if (current) setEntries(null);
      },
    );
    return () => {
      current = false;
    };
  }, [refreshKey, load]);

  const categories = storageCategories(entries ?? []);
  if (categories.length === 0) return null;
  const total = categories.reduce((sum, category) => sum + category.bytes, 0);
  return (
    <details className="storage-usage">
      <summary>
        {bytesText(total)}
        {STORAGE_USED_SUFFIX}
      </summary>
      <ul>
        {categories.map((category) => (
          <li key={category.key}>
            <span className="storage-label">{category.label}</span>
            <span className="storage-size">{bytesText(category.bytes)}</span>
            <p className="storage-hint">{category.hint}</p>
          </li>
        ))}
      </ul>
    </details>
  );
}
