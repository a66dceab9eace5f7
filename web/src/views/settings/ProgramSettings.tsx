// The program's settings in one view: language servers, tool servers,
// web search, voice, media, the bridges, app data, tunnels and the
// account. The model providers and pools are the models view's, which a
// line at the top points to, so a user who looks here for them finds them.
import { useT } from '../../i18n';
import { navigate, routePath } from '../../ui/router';
import { AppDataSection } from './AppData';
import { ChatBridgeSection } from './ChatBridge';
import { CloudAccountSection } from './CloudAccount';
import { CookieBridgeSection } from './CookieBridge';
import { LanguageServers } from './LanguageServers';
import { McpSection } from './McpServers';
import { MediaSection } from './Media';
import { ThemeSection } from './Theme';
import { TunnelsSection } from './Tunnels';
import { VoiceSection } from './Voice';
import { WebSearchSection } from './WebSearch';

export function Settings() {
  const t = useT();
  return (
    <div className="settings program-settings" data-view="settings">
      <h2>{t('settings.title')}</h2>
      <p className="hint elsewhere">
        {t('settings.modelsElsewhere')}{' '}
        <a
          href={routePath({ view: 'models' })}
          data-link="models"
          onClick={(e) => {
            e.preventDefault();
            navigate({ view: 'models' });
          }}
        >
          {t('nav.models')}
        </a>
      </p>
      <ThemeSection />
      <LanguageServers />
      <McpSection />
      <WebSearchSection />
      <VoiceSection />
      <MediaSection />
      <CookieBridgeSection />
      <ChatBridgeSection />
      <AppDataSection />
      <TunnelsSection />
      <CloudAccountSection />
    </div>
  );
}
