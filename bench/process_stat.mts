// What /proc tells of a process: its processor time and its age, both counted in clock ticks of
// 1/100 s.

import { readFileSync } from "node:fs";

const CLOCK_TICK_MS = 10;

// The fields of /proc/<pid>/stat after the command name (which may hold spaces): index 0 is the
// state, the stat file's 3rd field.
function statFields(pid: number): string[] {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
}

/** Processor time (user + system, all threads) of a process so far, in ms. */
export function processorMs(pid: number): number {
  const fields = statFields(pid);
  return (Number(fields[11]) + Number(fields[12])) * CLOCK_TICK_MS; // utime and stime
}

function uptimeMs(): number {
  return Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]) * 1000;
}

/** Milliseconds since the process started (10 ms resolution). */
export function ageMs(pid: number): number {
  return uptimeMs() - Number(statFields(pid)[19]) * CLOCK_TICK_MS; // starttime
}
