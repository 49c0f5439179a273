// The shared providers as cards, with the editor of one provider and the
// custom-provider form; used by the settings view and by onboarding.
import type { ProviderDto } from "../../ipc/bindings";

export interface ProvidersEditorProps {
  /** Called after every successful save or removal with the reloaded list. */
  onChanged?: (providers: ProviderDto[]) => void;
}

export function ProvidersEditor(props: ProvidersEditorProps) {
  void props;
  return <div class="placeholder">Providers</div>;
}
