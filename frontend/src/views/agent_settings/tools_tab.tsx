// The tools the agent offers, each with its "Always allow" switch, the MCP
// servers' tools under their server, and always-allowed tools the agent does
// not offer now. Every change saves the settings and restarts the agent.
import { useState } from "preact/hooks";
import { useBusy } from "../../lib/busy";
import type { ToolSummaryDto } from "../../ipc/bindings";
import { saveSettings, type AgentModel } from "./agent_model";
import { allowedButUnavailable, groupTools, toggled } from "./helpers";
import { ErrorText, Note, Section, Switch } from "./ui";

export function ToolsTab(props: { model: AgentModel }) {
  const model = props.model;
  const config = model.config.value;
  const live = model.live.value;
  const [error, setError] = useState<string | null>(null);
  const [busy, run] = useBusy();

  const allowed = config?.alwaysAllowedTools ?? [];
  const change = (name: string, on: boolean) =>
    run(async () => {
      setError(null);
      const outcome = await saveSettings(model, { alwaysAllowedTools: toggled(allowed, name, on) });
      setError(outcome.error);
    });

  const groups = groupTools(
    live.tools,
    live.mcp.map((s) => s.name),
  );
  const missing = allowedButUnavailable(allowed, live.tools);
  const row = (t: ToolSummaryDto) => (
    <li class="as-tool" key={t.name}>
      <div class="as-tool-text">
        <code>{t.name}</code>
        {t.description !== "" && <span class="as-muted">{t.description}</span>}
      </div>
      <Switch
        label="Always allow"
        ariaLabel={"Always allow " + t.name}
        checked={allowed.includes(t.name)}
        disabled={busy || config === null}
        onChange={(on) => void change(t.name, on)}
      />
    </li>
  );

  return (
    <div class="as-tab">
      <Section title="Tools">
        <Note>
          An always-allowed tool runs without asking you, whatever its arguments. Allowing <code>execute_command</code>{" "}
          allows every shell command.
        </Note>
        <ErrorText text={error} />
        {live.loading && live.tools.length === 0 ? (
          <Note>Loading…</Note>
        ) : !live.running ? (
          <Note>The agent isn't running, so its tools can't be listed.</Note>
        ) : (
          <ul class="as-list">{groups.builtin.map(row)}</ul>
        )}
      </Section>
      {groups.mcp.map((g) => (
        <Section key={g.server} title={"MCP · " + g.server}>
          <ul class="as-list">{g.tools.map(row)}</ul>
        </Section>
      ))}
      {missing.length > 0 && (
        <Section title="Allowed but not available">
          <Note>These tools are always allowed, but the agent doesn't offer them now.</Note>
          <ul class="as-list">
            {missing.map((name) => (
              <li class="as-tool" key={name}>
                <code>{name}</code>
                <button type="button" disabled={busy || config === null} onClick={() => void change(name, false)}>
                  {"Stop always allowing " + name}
                </button>
              </li>
            ))}
          </ul>
        </Section>
      )}
    </div>
  );
}
