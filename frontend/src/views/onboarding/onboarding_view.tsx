export default function OnboardingView() {
  return <div class="placeholder">OnboardingView</div>;
}
