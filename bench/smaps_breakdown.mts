// Where a process's memory lies, by kind of mapping, from /proc/PID/smaps: its program's file, the
// libraries' files, the C allocator's main heap and its other arenas, thread stacks, JavaScriptCore's
// executable memory, shared memory and the remaining anonymous memory (JavaScriptCore's heap and
// WebKit's own allocator in a web process). Each kind with its PSS and the anonymous part of it.

import { readFileSync, readlinkSync } from "node:fs";

export interface Part {
  kind: string;
  pssKiB: number;
  anonKiB: number;
}

interface Mapping {
  start: bigint;
  end: bigint;
  perms: string;
  path: string;
  pssKiB: number;
  anonKiB: number;
}

// glibc reserves each arena other than the main one as 64 MiB aligned to 64 MiB, and makes only its
// used start readable and writable.
const ARENA_BYTES = 64n << 20n;

function mappings(pid: number): Mapping[] {
  const list: Mapping[] = [];
  let current: Mapping | undefined;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      current = {
        start: BigInt(`0x${head[1]}`),
        end: BigInt(`0x${head[2]}`),
        perms: head[3]!,
        path: head[4]!.trim(),
        pssKiB: 0,
        anonKiB: 0,
      };
      list.push(current);
      continue;
    }
    const field = /^(Pss|Anonymous):\s+(\d+) kB/.exec(line);
    if (field && current) {
      if (field[1] === "Pss") current.pssKiB = Number(field[2]);
      else current.anonKiB = Number(field[2]);
    }
  }
  return list;
}

function kindOf(list: Mapping[], index: number, program: string): string {
  const mapping = list[index]!;
  const { path } = mapping;
  if (path === program) return "program's file";
  if (path === "[heap]") return "allocator's main heap";
  if (path === "[stack]") return "thread stacks";
  if (path.startsWith("/memfd:") || path.startsWith("/SYSV") || path.startsWith("/dev/shm")) return "shared memory";
  if (path.startsWith("/")) return "libraries' files";
  if (path !== "") return "other named";
  const next = list[index + 1];
  const previous = list[index - 1];
  const aligned = mapping.start % ARENA_BYTES === 0n;
  if (
    aligned &&
    (mapping.end - mapping.start === ARENA_BYTES ||
      (next?.perms.startsWith("---") && next.end - mapping.start === ARENA_BYTES))
  )
    return "allocator's other arenas";
  // A thread's stack sits right above its guard page.
  if (
    previous?.perms.startsWith("---") &&
    previous.end === mapping.start &&
    previous.end - previous.start <= 64n << 10n
  )
    return "thread stacks";
  if (mapping.perms.includes("x")) return "JavaScriptCore's executable memory";
  return "other anonymous";
}

/** The process's PSS by kind of mapping, the largest first; empty once the process has ended. */
export function memoryParts(pid: number): Part[] {
  let list: Mapping[];
  let program: string;
  try {
    list = mappings(pid);
    program = readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return [];
  }
  const parts = new Map<string, Part>();
  list.forEach((mapping, index) => {
    const kind = kindOf(list, index, program);
    const part = parts.get(kind) ?? { kind, pssKiB: 0, anonKiB: 0 };
    part.pssKiB += mapping.pssKiB;
    part.anonKiB += mapping.anonKiB;
    parts.set(kind, part);
  });
  return [...parts.values()].sort((a, b) => b.pssKiB - a.pssKiB);
}
