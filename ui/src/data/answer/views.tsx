// The views that an answer draws for the data tools' results, by the name of their place in it.

import { lazy, Suspense, type ComponentProps } from "react";
import type { ChartView } from "./ChartView";
import { DataNotesView } from "./DataNotesView";
import { DataTableView } from "./DataTableView";
import { DataWorkView } from "./DataWorkView";

// A chart brings its drawing code, which loads with the first chart an answer shows.
const LoadedChart = lazy(() => import("./ChartView").then((module) => ({ default: module.ChartView })));

function Chart(props: ComponentProps<typeof ChartView>) {
  return (
    <Suspense fallback={null}>
      <LoadedChart {...props} />
    </Suspense>
  );
}

export const answerViews = {
  Chart,
  DataTable: DataTableView,
  DataWork: DataWorkView,
  DataNotes: DataNotesView,
};
