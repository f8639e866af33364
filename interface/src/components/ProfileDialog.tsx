import { useEffect, useRef, useState } from "react";
import { Camera } from "lucide-react";
import { formatMessage, useI18n } from "../i18n";
import { useSettingsStore } from "../settings/settingsStore";
import { AVATAR_LOGO_DATA_URL } from "./avatarLogo";
import { AVATAR_MAX_FILE_BYTES, AvatarImageError, avatarDataUrlFromFile } from "./avatarImage";
import { Dialog } from "./ui/Dialog";

export interface ProfileDialogProps {
  open: boolean;
  onClose: () => void;
}

const NICKNAME_MAX = 20;

/** The user's nickname and avatar; a working copy until Save. */
export function ProfileDialog({ open, onClose }: ProfileDialogProps) {
  const { t } = useI18n();
  const storedNickname = useSettingsStore((s) => s.userNickname);
  const storedAvatar = useSettingsStore((s) => s.userAvatar);
  const [nickname, setNickname] = useState(storedNickname);
  const [avatar, setAvatar] = useState(storedAvatar);
  const [pictureError, setPictureError] = useState<string | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const pick = useRef(0);

  useEffect(() => {
    if (!open) return;
    setNickname(storedNickname);
    setAvatar(storedAvatar);
    setPictureError(null);
  }, [open, storedNickname, storedAvatar]);

  if (!open) return null;

  const texts = t.sidebar;
  const choosePicture = () => fileInput.current?.click();
  const onFileChosen = (file: File | undefined) => {
    if (!file) return;
    const attempt = ++pick.current;
    setPictureError(null);
    avatarDataUrlFromFile(file).then(
      (url) => {
        if (attempt === pick.current) setAvatar(url);
      },
      (error: unknown) => {
        if (attempt !== pick.current) return;
        const tooLarge = error instanceof AvatarImageError && error.problem === "tooLarge";
        setPictureError(
          tooLarge
            ? formatMessage(texts.avatarTooLarge, { size: `${AVATAR_MAX_FILE_BYTES / (1024 * 1024)} MB` })
            : texts.avatarNotImage,
        );
      },
    );
  };
  const save = () => {
    const state = useSettingsStore.getState();
    state.setUserNickname(nickname.trim());
    state.setUserAvatar(avatar);
    onClose();
  };

  return (
    <Dialog slot="profile-dialog" onClose={onClose} labelledBy="profile-dialog-title" className="w-[360px] p-6">
      <h2 id="profile-dialog-title" className="m-0 text-base font-semibold text-(--tarnix-text-primary)">
        {texts.editProfile}
      </h2>
      <div className="mt-5 flex flex-col items-center gap-2">
        <button
          type="button"
          aria-label={texts.changeAvatar}
          className="group relative size-16 cursor-pointer overflow-hidden rounded-full bg-(--tarnix-bg-muted)"
          onClick={choosePicture}
        >
          <img src={avatar !== "" ? avatar : AVATAR_LOGO_DATA_URL} alt="" className="size-full object-cover" />
          <span className="absolute inset-0 flex items-center justify-center bg-black/40 opacity-0 transition-opacity group-hover:opacity-100">
            <Camera className="size-5 text-white" />
          </span>
        </button>
        <button type="button" className="cursor-pointer text-xs text-(--tarnix-clay)" onClick={choosePicture}>
          {texts.changeAvatar}
        </button>
        {pictureError !== null && (
          <p role="alert" className="m-0 text-center text-xs text-red-500">
            {pictureError}
          </p>
        )}
        <input
          ref={fileInput}
          type="file"
          accept="image/*"
          className="hidden"
          onChange={(event) => {
            onFileChosen(event.target.files?.[0]);
            event.target.value = "";
          }}
        />
      </div>
      <label className="mt-5 block text-[13px] text-(--tarnix-text-tertiary)">
        {texts.nickname}
        <input
          type="text"
          value={nickname}
          maxLength={NICKNAME_MAX}
          placeholder={texts.nicknamePlaceholder}
          onChange={(event) => setNickname(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") save();
          }}
          className="mt-1.5 block w-full rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-base) px-3 py-2 text-sm text-(--tarnix-text-primary) outline-none placeholder:text-(--placeholder-foreground) focus:border-(--tarnix-clay-50)"
        />
      </label>
      {(avatar !== "" || nickname !== "") && (
        <button
          type="button"
          className="mt-2 cursor-pointer text-xs text-(--tarnix-text-tertiary) hover:text-(--tarnix-clay)"
          onClick={() => {
            setAvatar("");
            setNickname("");
          }}
        >
          {texts.resetProfile}
        </button>
      )}
      <div className="mt-6 flex gap-3">
        <button
          type="button"
          className="flex-1 rounded-lg border border-(--tarnix-border) py-2 text-sm text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-muted)"
          onClick={onClose}
        >
          {t.common.cancel}
        </button>
        <button
          type="button"
          className="flex-1 rounded-lg bg-(--tarnix-clay) py-2 text-sm font-medium text-white hover:bg-(--tarnix-clay-hover)"
          onClick={save}
        >
          {t.common.save}
        </button>
      </div>
    </Dialog>
  );
}
