// The processes of this machine, looked up by the program they run.
import { readdirSync, readlinkSync } from "node:fs";

// The ids of the processes running `program` (its full path).
export function processesRunning(program: string): number[] {
  const found: number[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) === program) found.push(Number(name));
    } catch {
      // Another user's process, or one that ended meanwhile.
    }
  }
  return found;
}
