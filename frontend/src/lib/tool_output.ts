// The markers the engine leaves in tool outputs.
export interface ToolOutputView {
  text: string;
  /** Set when the output was capped: the byte count of the marker. */
  cappedAt: number | null;
  timedOut: boolean;
}

const TRUNCATED = /\[output truncated at (\d+) bytes\]/g;
const LEADING_BLANK_LINES = /^(?:[ \t\r\f\v]*\n)+/;

export function parseToolOutput(output: string): ToolOutputView {
  let cappedAt: number | null = null;
  const stripped = output.replace(TRUNCATED, (_marker, bytes: string) => {
    // The engine caps an output once; should several markers meet in one
    // text, the first cap is the one that cut it.
    if (cappedAt === null) cappedAt = Number(bytes);
    return "";
  });
  const text = stripped.replace(LEADING_BLANK_LINES, "").trimEnd();
  return { text, cappedAt, timedOut: text.startsWith("Command timed out after") };
}
