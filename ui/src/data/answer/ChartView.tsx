// A chart inside an answer: the SVG picture with hover tips, its legend and note, and the switch
// that shows its numbers as a table, which can also be copied.

import { useMemo, useState } from "react";
import { asChart } from "../answerItems";
import {
  CHART_HEIGHT,
  CHART_WIDTH,
  MARGIN,
  PLOT_HEIGHT,
  PLOT_WIDTH,
  chartDrawing,
  chartLabel,
  chartTable,
  isForecast,
  type Chart,
  type ChartDrawing,
} from "../chart";
import { tableNumber } from "../chartNumbers";
import { tabText } from "../dataTable";
import { copyWithNotice } from "./copy";
import "./answer.css";

const SERIES_STYLES = 8;
const seriesClass = (index: number) => `series-${(index % SERIES_STYLES) + 1}`;
const percentOfWidth = (x: number) => `${(x / CHART_WIDTH) * 100}%`;

export function ChartView({ chart: value }: { chart: unknown }) {
  const chart = useMemo(() => asChart(value), [value]);
  if (!chart) return null;
  return <ChartFigure chart={chart} />;
}

function ChartFigure({ chart }: { chart: Chart }) {
  const drawing = useMemo(() => chartDrawing(chart), [chart]);
  const [hover, setHover] = useState<number | undefined>(undefined);
  const [showData, setShowData] = useState(false);
  const table = useMemo(() => chartTable(chart), [chart]);

  return (
    <figure className="data-chart">
      {chart.title && <figcaption className="data-chart-title">{chart.title}</figcaption>}
      <div className="data-chart-frame">
        <svg
          className="data-chart-picture"
          viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`}
          role="img"
          aria-label={chartLabel(chart)}
          onMouseLeave={() => setHover(undefined)}
        >
          <Picture chart={chart} drawing={drawing} hover={hover} onHover={setHover} />
        </svg>
        {hover !== undefined && <HoverTip chart={chart} drawing={drawing} index={hover} />}
      </div>
      {chart.series.length >= 2 && <Legend chart={chart} />}
      {chart.note && <p className="data-chart-note">{chart.note}</p>}
      <div className="data-actions">
        <button type="button" className="small-btn ghost" onClick={() => setShowData((shown) => !shown)}>
          {showData ? "Hide data" : "Show data"}
        </button>
        <button
          type="button"
          className="small-btn ghost"
          onClick={() => void copyWithNotice(tabText(table.columns, table.rows))}
        >
          Copy data
        </button>
      </div>
      {showData && (
        <div className="data-table-scroll">
          <table className="data-grid">
            <thead>
              <tr>
                {table.columns.map((column, index) => (
                  <th key={index} scope="col">
                    {column}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {table.rows.map((row, rowIndex) => (
                <tr key={rowIndex}>
                  {row.map((cell, index) =>
                    index === 0 ? (
                      <th key={index} scope="row">
                        {String(cell)}
                      </th>
                    ) : (
                      <td key={index} className="number">
                        {tableNumber(cell, chart.unit)}
                      </td>
                    ),
                  )}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </figure>
  );
}

interface PictureProps {
  chart: Chart;
  drawing: ChartDrawing;
  hover: number | undefined;
  onHover: (index: number) => void;
}

// The picture's parts in the order they are painted, each later one above the earlier ones.
function Picture({ chart, drawing, hover, onHover }: PictureProps) {
  return (
    <>
      <Axes drawing={drawing} />
      <Marks drawing={drawing} />
      <HoverMarks chart={chart} drawing={drawing} hover={hover} onHover={onHover} />
    </>
  );
}

function Axes({ drawing }: { drawing: ChartDrawing }) {
  const plotLeft = MARGIN.left;
  const plotRight = MARGIN.left + PLOT_WIDTH;
  const labelY = MARGIN.top + PLOT_HEIGHT + 18;
  return (
    <>
      <g className="chart-grid">
        {drawing.grid.map((tick, index) => (
          <g key={index}>
            <line x1={plotLeft} x2={plotRight} y1={tick.y} y2={tick.y} />
            <text x={plotLeft - 8} y={tick.y + 4} textAnchor="end">
              {tick.text}
            </text>
          </g>
        ))}
      </g>
      <g className="chart-x-labels">
        {drawing.xLabels.map((label, index) => (
          <text key={index} x={label.x} y={labelY} textAnchor={label.anchor}>
            {label.text}
          </text>
        ))}
      </g>
    </>
  );
}

function Marks({ drawing }: { drawing: ChartDrawing }) {
  return (
    <>
      {drawing.band && <path className="chart-band" d={drawing.band} />}
      {drawing.bars.map((bar, index) => (
        <path key={index} className={`chart-bar ${seriesClass(bar.series)}`} d={bar.path} />
      ))}
      {drawing.areas.map((area) => (
        <path key={`area-${area.series}`} className={`chart-area ${seriesClass(area.series)}`} d={area.path} />
      ))}
      {drawing.lines.map((line) => (
        <path
          key={`line-${line.series}`}
          className={`chart-line ${seriesClass(line.series)}${line.dashed ? " dashed" : ""}`}
          d={line.path}
        />
      ))}
      {drawing.dots.map((dot, index) => (
        <circle
          key={`dot-${index}`}
          className={`chart-dot ${seriesClass(dot.series)}`}
          cx={dot.x}
          cy={dot.y}
          r={dot.radius}
        />
      ))}
    </>
  );
}

/** What follows the pointer: the dots of the hovered point, the cross line, and the hover areas. */
function HoverMarks({ chart, drawing, hover, onHover }: PictureProps) {
  const lineLike = chart.kind === "line" || chart.kind === "area";
  const hoverDots =
    hover !== undefined && lineLike
      ? chart.series.flatMap((series, index) => {
          const value = series.values[hover];
          return typeof value === "number" ? [{ series: index, x: drawing.x(hover), y: drawing.y(value) }] : [];
        })
      : [];
  return (
    <>
      {hoverDots.map((dot) => (
        <circle
          key={`hover-${dot.series}`}
          className={`chart-dot hovered ${seriesClass(dot.series)}`}
          cx={dot.x}
          cy={dot.y}
          r={4.5}
        />
      ))}
      {hover !== undefined && chart.kind !== "bar" && (
        <line
          className="chart-cross"
          x1={drawing.x(hover)}
          x2={drawing.x(hover)}
          y1={MARGIN.top}
          y2={MARGIN.top + PLOT_HEIGHT}
        />
      )}
      {drawing.hoverAreas.map((area, index) => (
        <rect
          key={`hover-area-${index}`}
          className="chart-hover-area"
          x={area.x}
          y={MARGIN.top}
          width={area.width}
          height={PLOT_HEIGHT}
          onMouseEnter={() => onHover(index)}
        />
      ))}
    </>
  );
}

function HoverTip({ chart, drawing, index }: { chart: Chart; drawing: ChartDrawing; index: number }) {
  const lower = chart.band?.lower[index];
  const upper = chart.band?.upper[index];
  // The tip sits at the top of the plot unless the hovered points are up there, so that it never
  // hides what it describes.
  const shown = [...chart.series.map((series) => series.values[index]), upper].filter(
    (value): value is number => typeof value === "number",
  );
  const highest = Math.min(...shown.map(drawing.y));
  const below = highest < MARGIN.top + PLOT_HEIGHT / 2;
  const place = below
    ? { bottom: `${((CHART_HEIGHT - MARGIN.top - PLOT_HEIGHT) / CHART_HEIGHT) * 100}%` }
    : { top: `${(MARGIN.top / CHART_HEIGHT) * 100}%` };
  return (
    <div className="chart-tip" style={{ left: percentOfWidth(drawing.tipX(index)), ...place }}>
      <div className="chart-tip-label">{chart.labels[index]}</div>
      {chart.series.map((series, seriesIndex) => {
        const value = series.values[index];
        if (typeof value !== "number") return null;
        return (
          <div key={seriesIndex}>
            <span className={`chart-swatch ${seriesClass(seriesIndex)}`} aria-hidden="true" />
            {`${series.name}: ${tableNumber(value, chart.unit)}`}
          </div>
        );
      })}
      {typeof lower === "number" && typeof upper === "number" && (
        <div>{`Likely ${tableNumber(lower, chart.unit)} to ${tableNumber(upper, chart.unit)}`}</div>
      )}
    </div>
  );
}

function Legend({ chart }: { chart: Chart }) {
  return (
    <ul className="chart-legend">
      {chart.series.map((series, index) => (
        <li key={index}>
          <span
            className={`chart-swatch ${seriesClass(index)}${isForecast(series) ? " dashed" : ""}`}
            aria-hidden="true"
          />
          {series.name}
        </li>
      ))}
      {chart.band && (
        <li>
          <span className="chart-swatch band" aria-hidden="true" />
          Likely range
        </li>
      )}
    </ul>
  );
}
