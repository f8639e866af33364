import { useEffect, useState } from "react";
import { readImageAsObjectUrl } from "../../platform/image";

export type LocalImage = { status: "loading" } | { status: "ready"; url: string } | { status: "failed" };

/**
 * Reads a local picture into an object address while the caller shows it;
 * the address is released when the path changes or the caller goes away,
 * and one that arrives too late is released at once.
 */
export function useLocalImage(path: string | null): LocalImage {
  const [image, setImage] = useState<LocalImage>({ status: "loading" });
  useEffect(() => {
    if (!path) {
      setImage({ status: "failed" });
      return undefined;
    }
    let current = true;
    let made: string | null = null;
    setImage({ status: "loading" });
    readImageAsObjectUrl(path).then(
      (url) => {
        if (!current) {
          URL.revokeObjectURL(url);
          return;
        }
        made = url;
        setImage({ status: "ready", url });
      },
      () => {
        if (current) setImage({ status: "failed" });
      },
    );
    return () => {
      current = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [path]);
  return image;
}
