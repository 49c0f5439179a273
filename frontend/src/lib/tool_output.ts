// The markers the engine leaves in tool outputs.
export interface ToolOutputView {
  text: string;
  /** Set when the output was capped: the byte count of the marker. */
  cappedAt: number | null;
  timedOut: boolean;
}

export function parseToolOutput(output: string): ToolOutputView {
  void output;
  throw new Error("not built yet");
}
