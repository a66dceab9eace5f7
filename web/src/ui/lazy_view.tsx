// A view's component loaded on first show: the page's first load carries
// only the sign-in form and the shell, and each view comes in its own chunk
// when its route (or pane, or panel tab) is first opened. Nothing is shown
// while the chunk arrives; the view paints as soon as it is there.
import { lazy, Suspense, type ComponentType, type ReactElement } from 'react';

// A plain function, so that a view taking no props still fills a slot that
// hands it some (a route table entry gives every view its route).
export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>): (props: P) => ReactElement {
  const Loaded = lazy(() => load().then((component) => ({ default: component })));
  function LazyView(props: P) {
    return (
      <Suspense fallback={null}>
        <Loaded {...props} />
      </Suspense>
    );
  }
  return LazyView;
}
