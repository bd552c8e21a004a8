// The views that an answer draws for the data tools' results, by the name of their place in it.

import { ChartView } from "./ChartView";
import { DataNotesView } from "./DataNotesView";
import { DataTableView } from "./DataTableView";
import { DataWorkView } from "./DataWorkView";

export const answerViews = {
  Chart: ChartView,
  DataTable: DataTableView,
  DataWork: DataWorkView,
  DataNotes: DataNotesView,
};
