// The usage chart: one uPlot chart of the series buckets, calls, errors by
// code, tokens, cost and the latency percentiles, each on its own axis
// scale. It is drawn again when the buckets, the labels or the range
// change, and resized with its box.
import { useEffect, useRef } from 'react';
import type uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { chartColumns, type Bucket } from './model';

export interface ChartLabels {
  requests: string;
  errors: (code: string) => string;
  tokens: string;
  cost: string;
  p50: string;
  p95: string;
}

const COLOURS = ['#2563eb', '#dc2626', '#ea580c', '#d97706', '#16a34a', '#7c3aed', '#0891b2', '#be185d'];

// `from` and `to` (Unix ms) bound the time axis to the range asked for, so
// a single bucket is drawn where it lies in it.
export function UsageChart({ buckets, labels, from, to }: { buckets: Bucket[]; labels: ChartLabels; from: number; to: number }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    if (!el || buckets.length === 0) return;
    // The chart library is loaded with the first chart, not with the page.
    let chart: uPlot | null = null;
    let resized: ResizeObserver | null = null;
    let gone = false;
    void import('uplot').then(({ default: UPlot }) => {
      if (gone) return;
      const { codes, columns } = chartColumns(buckets);
      let colour = 0;
      const line = (label: string, scale: string, bars = false): uPlot.Series => ({
        label,
        scale,
        stroke: COLOURS[colour++ % COLOURS.length]!,
        width: 2,
        ...(bars ? { paths: UPlot.paths.bars!({ size: [0.6, 40] }), fill: 'rgba(37,99,235,0.25)' } : {}),
      });
      const series: uPlot.Series[] = [
        { label: '' },
        line(labels.requests, 'count', true),
        ...codes.map((c) => line(labels.errors(c), 'count')),
        line(labels.tokens, 'tokens'),
        line(labels.cost, 'cost'),
        line(labels.p50, 'ms'),
        line(labels.p95, 'ms'),
      ];
      const opts: uPlot.Options = {
        width: Math.max(280, el.clientWidth),
        height: 260,
        series,
        scales: { x: { time: true, range: [from / 1000, to / 1000] }, count: {}, tokens: {}, cost: {}, ms: {} },
        axes: [{}, { scale: 'count' }, { scale: 'ms', side: 1, grid: { show: false } }],
        legend: { live: false },
      };
      const made = new UPlot(opts, columns as uPlot.AlignedData, el);
      chart = made;
      resized = new ResizeObserver(() => made.setSize({ width: Math.max(280, el.clientWidth), height: 260 }));
      resized.observe(el);
      el.dataset['drawn'] = 'true';
    }, () => {
      // A web view that cannot run the library still shows the table.
      if (!gone) el.dataset['drawn'] = 'failed';
    });
    return () => {
      gone = true;
      resized?.disconnect();
      chart?.destroy();
      delete el.dataset['drawn'];
    };
  }, [buckets, labels, from, to]);
  return <div className="usage-chart" ref={box} data-buckets={buckets.length} />;
}
