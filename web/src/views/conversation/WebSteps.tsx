// The result of a web search step as cards (title, link, snippet, date,
// source, icon), of a page fetch as its title with the text folded, and of
// a download as the saved path, its size and whether it was cut short.
// Page texts are shown as text, never as markup.
import { useContext } from 'react';
import { I18n } from '../../i18n';
import { safeUrl, sizeText, type WebStep } from './web_steps';

export function WebStepResult({ step }: { step: WebStep }) {
  const { t, locale } = useContext(I18n);
  if (step.kind === 'search') {
    return (
      <div className="web-step web-search" data-web-step="search">
        <div className="web-count">{step.results.length ? t('websearch.results', { count: step.results.length }) : t('websearch.noResults')}</div>
        <ul className="web-cards">
          {step.results.map((r, i) => {
            const href = safeUrl(r.url);
            const icon = safeUrl(r.icon);
            return (
              <li key={i} className="web-card" data-url={r.url}>
                <div className="row">
                  {icon && <img className="web-icon" src={icon} alt="" width={16} height={16} referrerPolicy="no-referrer" />}
                  {href ? (
                    <a className="web-title" href={href} target="_blank" rel="noopener noreferrer nofollow">
                      {r.title || r.url}
                    </a>
                  ) : (
                    <span className="web-title">{r.title || r.url}</span>
                  )}
                </div>
                <div className="web-link">{r.url}</div>
                {r.snippet && <p className="web-snippet">{r.snippet}</p>}
                {(r.date || r.source) && (
                  <div className="web-meta">
                    {r.date && <span className="web-date">{r.date}</span>}
                    {r.source && <span className="web-source">{t('websearch.from', { source: r.source })}</span>}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      </div>
    );
  }
  if (step.kind === 'fetch') {
    return (
      <div className="web-step web-fetch" data-web-step="fetch">
        <strong className="web-title">{step.title || t('websearch.untitled')}</strong>
        <div className="web-link">{step.url}</div>
        <details>
          <summary>
            {t('websearch.fetched')}
            {step.truncated && <span className="tag web-truncated"> {t('websearch.truncated')}</span>}
          </summary>
          <pre className="web-text">{step.text}</pre>
        </details>
      </div>
    );
  }
  return (
    <div className="web-step web-download" data-web-step="download">
      <div className="web-saved">{t('websearch.savedTo', { path: step.path })}</div>
      <div className="row">
        <span className="web-size">{t('websearch.size', { size: sizeText(step.bytes, locale) })}</span>
        {step.contentType && <code className="web-type">{step.contentType}</code>}
        {step.truncated && <span className="tag web-truncated">{t('websearch.truncated')}</span>}
      </div>
    </div>
  );
}
