// The checks the shell's dialogs make before they send anything. Each
// answers null when the input is good, else the text to show.

/** The most a feedback message may hold, counted in characters as the application counts them. */
export const FEEDBACK_MAX_CHARS = 5000;

/** Characters (code points) of a text, so that an emoji counts once. */
export function charCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

export function agentNameError(name: string): string | null {
  return name.trim() === "" ? "Give the agent a name." : null;
}

export function serverFormError(name: string, url: string): string | null {
  if (name.trim() === "") return "Give the server a name.";
  if (url.trim() === "") return "Enter the server\u2019s URL.";
  return null;
}

export function projectNameError(name: string): string | null {
  return name.trim() === "" ? "Give the project a name." : null;
}

export const EMAIL_INVALID = "Enter an e-mail address such as name@example.com, or leave it empty.";

/** An address a reply could go to: something, "@", a domain with a dot, no spaces. */
export function emailError(email: string): string | null {
  const text = email.trim();
  if (text === "") return null;
  return /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(text) ? null : EMAIL_INVALID;
}

export function feedbackError(message: string, email = ""): string | null {
  const text = message.trim();
  if (text === "") return "Write a message first.";
  const n = charCount(text);
  if (n > FEEDBACK_MAX_CHARS) {
    return `The message is ${n - FEEDBACK_MAX_CHARS} characters too long (at most ${FEEDBACK_MAX_CHARS}).`;
  }
  return emailError(email);
}
