// Settings for the property tests that feed readers arbitrary text and files. The seed is fixed so
// that every run, in CI and here, draws the same inputs and a failure can be replayed; the runs are
// few so that the properties stay a small part of the suite's time.

const SEED = 0x7a1b_0c1a;

export function propertyRuns(numRuns: number): { seed: number; numRuns: number } {
  return { seed: SEED, numRuns };
}
