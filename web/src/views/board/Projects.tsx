// The board's list of mounted projects, each with its views one click
// away, read again when a project is mounted or unmounted.
import { useEffect, useState } from 'react';
import { EVENTS, type ProjectRef } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { useT } from '../../i18n';
import { ProjectLinks } from '../../ui/project_links';

export function BoardProjects() {
  const gw = useGateway();
  const t = useT();
  const [projects, setProjects] = useState<ProjectRef[] | null>(null);
  useEffect(() => {
    const ctl = new AbortController();
    const read = () =>
      gw.projects(ctl.signal).then(
        (ps) => setProjects(ps.filter((p) => !p.System && p.ActorId)),
        () => undefined,
      );
    void read();
    const sub = gw.onEvent(EVENTS.mounts, () => void read());
    return () => {
      ctl.abort();
      sub.close();
    };
  }, [gw]);
  if (!projects?.length) return null;
  return (
    <section className="board-projects">
      <h2>{t('board.projects')}</h2>
      <ul>
        {projects.map((p) => (
          <li key={p.ActorId} data-project={p.Name}>
            <strong>{p.Name}</strong>
            <ProjectLinks projectId={p.ActorId ?? ''} name={p.Name} />
          </li>
        ))}
      </ul>
    </section>
  );
}
