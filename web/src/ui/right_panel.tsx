// The right panel beside the main area: a tab strip (the anchor guides
// point at), a close button and the chosen tab's content. Only the chosen
// tab is mounted, so a tab that holds a native web view (the Browser tab)
// lets it go while another tab or nothing shows. At a phone's width the
// panel covers the main area instead of sitting beside it (style.css).
import { useContext } from 'react';
import { I18n } from '../i18n';
import { closePanel, openPanel, togglePanel, usePanel, type PanelTab } from './right_panel_state';

export function RightPanel({ tabs }: { tabs: readonly PanelTab[] }) {
  const { t } = useContext(I18n);
  const state = usePanel();
  const shown = tabs.find((tab) => tab.id === state.tab) ?? tabs[0];
  if (!state.open || !shown) return null;
  const Content = shown.component;
  return (
    <aside className="right-panel" data-right-panel={shown.id} aria-label={t('rightPanel.label')}>
      <div className="right-panel-head">
        <div className="right-panel-tabs" role="tablist" data-guide-id="right-panel.tabs">
          {tabs.map((tab) => (
            <button
              key={tab.id}
              type="button"
              role="tab"
              data-tab={tab.id}
              aria-selected={tab.id === shown.id}
              className={tab.id === shown.id ? 'active' : ''}
              onClick={() => openPanel(tab.id)}
            >
              {t(tab.label)}
            </button>
          ))}
        </div>
        <span className="spacer" />
        <button type="button" data-action="right-panel-close" aria-label={t('rightPanel.close')} onClick={closePanel}>
          {t('rightPanel.close')}
        </button>
      </div>
      <div className="right-panel-body" role="tabpanel" data-tab={shown.id}>
        <Content />
      </div>
    </aside>
  );
}

// The top bar's switch that opens and closes the panel.
export function RightPanelToggle() {
  const { t } = useContext(I18n);
  const state = usePanel();
  return (
    <button
      type="button"
      data-action="right-panel"
      aria-pressed={state.open}
      onClick={togglePanel}
    >
      {t('rightPanel.toggle')}
    </button>
  );
}
