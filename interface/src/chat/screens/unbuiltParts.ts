/**
 * Whether the parts that some chat controls lead to are in this build. A
 * control whose part is missing is left out rather than shown doing nothing;
 * it comes back by itself once that part lands.
 */

import { isUnbuilt } from "../../base/unbuilt";
import { peekComposerService } from "../composerServices";

/** Files open in the right panel's preview. */
export const canPreviewFiles = (): boolean => !isUnbuilt("rightPanel");

/** The dialog that makes a folder a project. */
export const canPromoteProjects = (): boolean => peekComposerService("openProjectDialog") !== undefined;
