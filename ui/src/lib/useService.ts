import { useSyncExternalStore } from "react";
import type { Observable } from "./service";

const noService: Observable = { version: 0, subscribe: () => () => {} };

/**
 * Redraws the calling component whenever one of the services changes. Returns nothing: the view
 * reads the services' fields directly. An absent service (a subsystem not in this build) is
 * allowed and never changes.
 */
export function useService(...services: Array<Observable | null | undefined>): void {
  const present = services.map((service) => service ?? noService);
  useSyncExternalStore(
    (listener) => {
      const stops = present.map((service) => service.subscribe(listener));
      return () => stops.forEach((stop) => stop());
    },
    () => present.map((service) => service.version).join(","),
  );
}
