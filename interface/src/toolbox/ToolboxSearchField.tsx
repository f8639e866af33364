import { X } from "lucide-react";
import { IconButton } from "../components/ui/IconButton";
import { inputBoxClass } from "../components/ui/TextInput";
import { useI18n } from "../i18n";
import { useSettingsStore } from "../settings/settingsStore";

/**
 * The search field a toolbox list header turns into: it edits the toolbox's
 * search; Escape or the clear button empties it and closes, and leaving it
 * empty closes it.
 */
export function ToolboxSearchField({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  const query = useSettingsStore((s) => s.toolboxSearchQuery);
  const setQuery = useSettingsStore((s) => s.setToolboxSearchQuery);
  const clearAndClose = () => {
    setQuery("");
    onClose();
  };
  return (
    <>
      <input
        autoFocus
        type="search"
        aria-label={t.common.search}
        value={query}
        placeholder={t.toolbox.searchPlaceholder}
        onChange={(e) => setQuery(e.target.value)}
        onBlur={() => {
          if (!useSettingsStore.getState().toolboxSearchQuery) onClose();
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") clearAndClose();
        }}
        className={inputBoxClass}
      />
      <IconButton label={t.sidebar.clearSearch} onMouseDown={(e) => e.preventDefault()} onClick={clearAndClose}>
        <X aria-hidden="true" className="size-4" />
      </IconButton>
    </>
  );
}
