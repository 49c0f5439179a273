// An agent's skills: list, "Default" switches, new, edit, delete; used by the
// agent settings and by onboarding.
export function SkillsEditor(props: { profileId: string }) {
  return <div class="placeholder">Skills of {props.profileId}</div>;
}
