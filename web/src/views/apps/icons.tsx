// The registry's icons, shared with the other views that draw bundle cards.
export { AppIcon, iconFor } from '../../ui/app_icons';
