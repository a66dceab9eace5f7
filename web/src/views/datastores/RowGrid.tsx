// A page of rows as a grid: a header of the column names and the rows
// below it, virtualised, so a page of a thousand rows puts only the rows in
// view into the document. Cells hold text as the client sends it (already
// cut to a bounded size); a wide result scrolls sideways inside the grid.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useRef } from 'react';
import type { Rows } from './model';

const ROW_HEIGHT = 28;
const CELL_WIDTH = 160;

export function RowGrid({ rows, name }: { rows: Rows; name: string }) {
  const scroller = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({
    count: rows.Rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 10,
  });
  const width = Math.max(1, rows.Columns.length) * CELL_WIDTH;
  const template = `repeat(${Math.max(1, rows.Columns.length)}, ${CELL_WIDTH}px)`;
  return (
    <div className="db-grid" ref={scroller} data-grid={name} data-rows={rows.Rows.length} data-columns={rows.Columns.length}>
      <div className="db-grid-head" style={{ width, gridTemplateColumns: template }} role="row">
        {rows.Columns.map((c, i) => (
          <span key={i} className="db-cell" role="columnheader" title={c}>
            {c}
          </span>
        ))}
      </div>
      <div style={{ height: v.getTotalSize(), width, position: 'relative' }}>
        {v.getVirtualItems().map((item) => {
          const row = rows.Rows[item.index]!;
          return (
            <div
              key={item.key}
              className="db-grid-row"
              role="row"
              data-row={item.index}
              style={{ transform: `translateY(${item.start}px)`, height: ROW_HEIGHT, gridTemplateColumns: template }}
            >
              {row.map((cell, i) => (
                <span key={i} className="db-cell" role="cell" title={cell}>
                  {cell}
                </span>
              ))}
            </div>
          );
        })}
      </div>
    </div>
  );
}
