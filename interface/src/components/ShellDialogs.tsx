import { useCallback, useEffect, useState } from "react";
import { useSettingsStore } from "../settings/settingsStore";
import { ProfileDialog } from "./ProfileDialog";
import { QuickStartGuide } from "./QuickStartGuide";

export interface ShellDialogsState {
  guideOpen: boolean;
  profileOpen: boolean;
  openGuide(): void;
  closeGuide(): void;
  openProfile(): void;
  closeProfile(): void;
}

/** The guide opens by itself at most once per start of the interface. */
let guideOfferedThisStart = false;

/**
 * The open state of the quick-start guide and the profile dialog. The guide
 * opens by itself once the settings are restored, when it has never been
 * closed; closing it, whichever way, records that it was shown.
 */
export function useShellDialogs(): ShellDialogsState {
  const [guideOpen, setGuideOpen] = useState(false);
  const [profileOpen, setProfileOpen] = useState(false);

  useEffect(() => {
    const offer = () => {
      if (guideOfferedThisStart) return;
      guideOfferedThisStart = true;
      if (!useSettingsStore.getState().guideShown) setGuideOpen(true);
    };
    if (useSettingsStore.persist.hasHydrated()) {
      offer();
      return undefined;
    }
    return useSettingsStore.persist.onFinishHydration(offer);
  }, []);

  const closeGuide = useCallback(() => {
    setGuideOpen(false);
    useSettingsStore.getState().setGuideShown(true);
  }, []);

  return {
    guideOpen,
    profileOpen,
    openGuide: useCallback(() => setGuideOpen(true), []),
    closeGuide,
    openProfile: useCallback(() => setProfileOpen(true), []),
    closeProfile: useCallback(() => setProfileOpen(false), []),
  };
}

/** The guide and the profile dialog, driven by `useShellDialogs`. */
export function ShellDialogs({ dialogs }: { dialogs: ShellDialogsState }) {
  return (
    <>
      <QuickStartGuide
        open={dialogs.guideOpen}
        onClose={dialogs.closeGuide}
        onNavigateToAIServices={() => useSettingsStore.getState().openSystemSettings("ai-services")}
      />
      <ProfileDialog open={dialogs.profileOpen} onClose={dialogs.closeProfile} />
    </>
  );
}
