// The usage page: the token counts of the usage-statistics store as four
// summary cards and two top lists of the chosen period, with the activity of
// the last year and of the last 30 days (these two always over all days).
import { useState, type CSSProperties, type ReactNode } from "react";
import { useI18n } from "../../i18n";
import {
  TOP_LIST_ROWS,
  USAGE_PERIODS,
  aggregateUsage,
  cacheHitRate,
  chartDate,
  dailyBars,
  formatTokenCount,
  heatMapCells,
  periodRange,
  shareBarWidth,
  tooltipDate,
  tooltipLeft,
  type HeatLevel,
  type UsagePeriod,
  type UsageShare,
} from "../../usage/usageAggregation";
import { useUsageStatsStore } from "../../usage/usageStatsStore";

const HEAT_COLOURS: Record<HeatLevel, string> = {
  0: "var(--tarnix-border)",
  1: "#fde8d8",
  2: "#f9c4a0",
  3: "#f09060",
  4: "var(--tarnix-clay)",
};

const PERIOD_LABEL: Record<UsagePeriod, "periodAll" | "periodMonth" | "periodWeek" | "periodToday"> = {
  all: "periodAll",
  month: "periodMonth",
  week: "periodWeek",
  today: "periodToday",
};

const CELL = 13;
const GAP = 2;
/** Weekday labels stand on the first, third, fifth and seventh rows. */
const LABELLED_ROWS = new Set([0, 2, 4, 6]);
/** The heat map's width: its columns of cells and the gaps between them. */
const heatMapWidth = (columns: number) => columns * CELL + (columns - 1) * GAP;

/**
 * Keeps a sideways scroller on its end (the latest weeks) from the moment it
 * mounts, also while its width settles (the weekday labels' font arriving, a
 * page scroll bar appearing), until the user scrolls it elsewhere.
 */
const keepScrolledToEnd = (element: HTMLElement | null) => {
  if (!element) return;
  let atEnd = true;
  const toEnd = () => {
    element.scrollLeft = element.scrollWidth;
  };
  const onScroll = () => {
    atEnd = element.scrollLeft + element.clientWidth >= element.scrollWidth - 1;
  };
  toEnd();
  element.addEventListener("scroll", onScroll, { passive: true });
  const resizes = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => atEnd && toEnd());
  resizes?.observe(element);
  return () => {
    element.removeEventListener("scroll", onScroll);
    resizes?.disconnect();
  };
};

export function UsagePage() {
  const records = useUsageStatsStore((s) => s.records);
  const { t, format, plural } = useI18n();
  const texts = t.usage;
  const [period, setPeriod] = useState<UsagePeriod>("all");
  // The page renders again only when the records, the period or the language change; hovering re-renders a chart alone.
  const now = new Date();
  const usage = aggregateUsage(records, periodRange(period, now));
  const cells = heatMapCells(records, now);
  const bars = dailyBars(records, now);

  const { sums } = usage;
  const rate = cacheHitRate(sums);
  const total = sums.inputTokens + sums.outputTokens;
  const dayText = (date: string, tokens: number) =>
    tokens > 0
      ? plural(texts.heatmapTooltipUsed, tokens, { date: tooltipDate(date), tokens: formatTokenCount(tokens) })
      : format(texts.heatmapTooltipNoData, { date: tooltipDate(date) });

  return (
    <div data-slot="usage-page" className="flex flex-col gap-6">
      <div role="group" aria-label={texts.periodLabel} className="flex gap-2">
        {USAGE_PERIODS.map((p) => (
          <button
            key={p}
            type="button"
            data-period={p}
            aria-pressed={p === period}
            onClick={() => setPeriod(p)}
            className={
              p === period
                ? "rounded-md bg-[var(--tarnix-clay)] px-3 py-1 text-sm text-white"
                : "rounded-md bg-[var(--tarnix-bg-muted)] px-3 py-1 text-sm text-[var(--tarnix-text-tertiary)] hover:bg-[var(--tarnix-bg-hover)]"
            }
          >
            {texts[PERIOD_LABEL[p]]}
          </button>
        ))}
      </div>

      <div className="grid grid-cols-4 gap-3">
        <Card id="requests" label={texts.requests} value={String(sums.requests)} />
        <Card
          id="input"
          label={texts.inputTokens}
          value={formatTokenCount(sums.inputTokens)}
          note={sums.cacheReadTokens > 0 ? format(texts.cardCache, { tokens: formatTokenCount(sums.cacheReadTokens) }) : undefined}
        />
        <Card id="output" label={texts.outputTokens} value={formatTokenCount(sums.outputTokens)} />
        <Card
          id="cache-hit-rate"
          label={texts.cacheHitRate}
          value={rate === null ? texts.noValue : format(texts.hitRateValue, { n: rate })}
          note={total > 0 ? format(texts.cardTotal, { tokens: formatTokenCount(total) }) : undefined}
        />
      </div>

      <Section
        title={texts.heatmapTitle}
        aside={
          <div className="flex items-center gap-1 text-xs text-[var(--tarnix-text-muted)]" data-slot="heatmap-legend">
            <span>{texts.heatmapLegendLess}</span>
            {([0, 1, 2, 3, 4] as const).map((level) => (
              <span key={level} className="inline-block rounded-sm" style={{ width: CELL, height: CELL, background: HEAT_COLOURS[level] }} />
            ))}
            <span>{texts.heatmapLegendMore}</span>
          </div>
        }
      >
        {/* Room above the first row for the tooltip. Where the 52 weeks don't fit they scroll sideways, the latest in view, beside the fixed weekday labels. */}
        <div className="flex gap-2 pt-8">
          <div className="flex flex-col text-[10px] leading-none text-[var(--tarnix-text-muted)]" style={{ gap: GAP }}>
            {texts.heatmapWeekdays.map((day, row) => (
              <span key={day} className="flex items-center" style={{ height: CELL }}>
                {LABELLED_ROWS.has(row) ? day : ""}
              </span>
            ))}
          </div>
          <div data-slot="heatmap-scroll" className="-mt-8 min-w-0 overflow-x-auto pt-8" ref={keepScrolledToEnd}>
            <HoverChart
              slot="heatmap"
              wide
              className="grid grid-flow-col"
              style={{ gridTemplateRows: `repeat(7, ${CELL}px)`, gridAutoColumns: `${CELL}px`, gap: GAP }}
              items={cells.map((cell, i) => ({
                // Its column's centre, above its row.
                fraction: (Math.floor(i / 7) * (CELL + GAP) + CELL / 2) / heatMapWidth(cells.length / 7),
                top: `${(i % 7) * (CELL + GAP)}px`,
                tip: cell.future ? null : dayText(cell.date, cell.tokens),
                render: (hover) => (
                  <div
                    key={cell.date}
                    data-date={cell.date}
                    data-level={cell.future ? undefined : cell.level}
                    data-future={cell.future || undefined}
                    className="rounded-sm"
                    style={{
                      width: CELL,
                      height: CELL,
                      background: HEAT_COLOURS[cell.level],
                      visibility: cell.future ? "hidden" : undefined,
                    }}
                    {...hover}
                  />
                ),
              }))}
            />
          </div>
        </div>
      </Section>

      <Section title={texts.dailyTitle}>
        <div className="pt-8">
          <HoverChart
            slot="daily-chart"
            className="flex h-32 items-end gap-[3px]"
            items={bars.map((bar, i) => ({
              fraction: (i + 0.5) / bars.length,
              top: `${100 - bar.height}%`,
              tip: dayText(bar.date, bar.tokens),
              render: (hover) => (
                <div key={bar.date} className="flex h-full flex-1 items-end" data-date={bar.date} data-height={bar.height} {...hover}>
                  <div
                    className="w-full rounded-t-sm"
                    style={{
                      height: `${bar.height}%`,
                      background: bar.tokens > 0 ? "var(--tarnix-clay)" : "var(--tarnix-border)",
                    }}
                  />
                </div>
              ),
            }))}
          />
          <div className="mt-1 flex justify-between text-xs text-[var(--tarnix-text-muted)]" data-slot="daily-chart-ends">
            <span>{chartDate(bars[0]!.date)}</span>
            <span>{chartDate(bars[bars.length - 1]!.date)}</span>
          </div>
        </div>
      </Section>

      <div className="grid grid-cols-2 gap-3">
        <TopList slot="by-model" title={texts.byModel} rows={usage.byModel} empty={texts.noValue} />
        <TopList slot="by-skill" title={texts.bySkill} rows={usage.bySkill} empty={texts.noValue} />
      </div>
    </div>
  );
}

function Card({ id, label, value, note }: { id: string; label: string; value: string; note?: string }) {
  return (
    <div data-card={id} className="rounded-lg border border-[var(--tarnix-border)] bg-[var(--tarnix-bg-card)] p-3">
      <div className="text-xs text-[var(--tarnix-text-muted)]">{label}</div>
      <div data-slot="card-value" className="text-xl font-semibold text-[var(--tarnix-text-primary)]">
        {value}
      </div>
      {note !== undefined && (
        <div data-slot="card-note" className="text-xs text-[var(--tarnix-text-tertiary)]">
          {note}
        </div>
      )}
    </div>
  );
}

function Section({ title, aside, children }: { title: string; aside?: ReactNode; children: ReactNode }) {
  return (
    <section className="rounded-lg border border-[var(--tarnix-border)] bg-[var(--tarnix-bg-card)] p-4">
      <div className="flex items-center justify-between">
        <h3 className="text-sm font-medium text-[var(--tarnix-text-secondary)]">{title}</h3>
        {aside}
      </div>
      {children}
    </section>
  );
}

interface HoverHandlers {
  onMouseEnter: () => void;
  onMouseLeave: () => void;
}

interface ChartItem {
  /** Where the item's centre lies across the chart, 0 to 1. */
  fraction: number;
  /** The CSS top of the item in the chart: the tooltip ends just above it. */
  top: string;
  /** The tooltip; null for an item without one. */
  tip: string | null;
  render: (hover: HoverHandlers | Record<string, never>) => ReactNode;
}

/** A chart whose items show their tooltip above them while hovered, kept inside the chart's ends. */
function HoverChart({
  slot,
  wide = false,
  className,
  style,
  items,
}: {
  slot: string;
  /** As wide as its items (which may be wider than the page), not as the page. */
  wide?: boolean;
  className: string;
  style?: CSSProperties;
  items: ChartItem[];
}) {
  const [hovered, setHovered] = useState<number | null>(null);
  const shown = hovered === null ? undefined : items[hovered];
  return (
    <div className={wide ? "relative w-max" : "relative"} data-slot={`${slot}-area`}>
      <div data-slot={slot} className={className} style={style}>
        {items.map((item, i) =>
          item.render(item.tip === null ? {} : { onMouseEnter: () => setHovered(i), onMouseLeave: () => setHovered((h) => (h === i ? null : h)) }),
        )}
      </div>
      {shown?.tip != null && (
        <div
          role="tooltip"
          data-slot={`${slot}-tooltip`}
          className="pointer-events-none absolute -translate-x-1/2 -translate-y-full whitespace-nowrap rounded-md bg-[var(--brand-ink)] px-2 py-1 text-xs leading-4 text-white"
          style={{ left: tooltipLeft(shown.fraction), top: `calc(${shown.top} - 4px)` }}
        >
          {shown.tip}
        </div>
      )}
    </div>
  );
}

function TopList({ slot, title, rows, empty }: { slot: string; title: string; rows: UsageShare[]; empty: string }) {
  const shown = rows.slice(0, TOP_LIST_ROWS);
  const first = shown[0]?.tokens ?? 0;
  return (
    <section data-slot={slot} className="rounded-lg border border-[var(--tarnix-border)] bg-[var(--tarnix-bg-card)] p-4">
      <h3 className="mb-2 text-sm font-medium text-[var(--tarnix-text-secondary)]">{title}</h3>
      {shown.length === 0 ? (
        <div data-slot="top-list-empty" className="text-sm text-[var(--tarnix-text-muted)]">
          {empty}
        </div>
      ) : (
        <ul className="flex flex-col gap-2">
          {shown.map((row) => (
            <li key={row.name} data-name={row.name} className="flex items-center gap-2 text-sm">
              <span className="w-32 truncate text-[var(--tarnix-text-secondary)]" title={row.name}>
                {row.name}
              </span>
              <span className="h-2 flex-1 rounded-full bg-[var(--tarnix-bg-muted)]">
                <span
                  data-slot="share-bar"
                  className="block h-2 rounded-full bg-[var(--tarnix-clay)]"
                  style={{ width: `${shareBarWidth(row.tokens, first)}%` }}
                />
              </span>
              <span data-slot="share-tokens" className="w-14 text-right text-[var(--tarnix-text-tertiary)]">
                {formatTokenCount(row.tokens)}
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
