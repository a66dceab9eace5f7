// The side-by-side view of a change, where the views load it from.
export { mountMerge } from '../../ui/merge_view';
