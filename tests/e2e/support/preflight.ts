// Says in one sentence what is missing before the suite starts anything.
import { missingPrerequisite } from "./app";

const missing = missingPrerequisite();
if (missing) {
  console.error(missing);
  process.exit(1);
}
