// What the composer offers for the current connection: providers and
// models, skills, and the agent's default skills.
import * as ipc from "../ipc/bindings";
import { sameAgent } from "../lib/connection_id";
import { activeAgent, activeServer, composer, currentConnectionId } from "./store";

async function logged<T>(what: string, p: Promise<T>): Promise<T | null> {
  try {
    return await p;
  } catch (e) {
    console.error(what, e);
    return null;
  }
}

export async function reloadComposer(): Promise<void> {
  const connectionId = currentConnectionId.value;
  const agent = activeAgent.value;
  const ownAgent = !activeServer.value && agent !== null && sameAgent(connectionId, agent.embeddedConnectionId);
  const [models, skills, config] = await Promise.all([
    logged("Failed to list models:", ipc.listModels(connectionId)),
    logged("Failed to list skills:", ipc.listAvailableSkills(connectionId)),
    ownAgent
      ? logged("Failed to read the agent's default skills:", ipc.readConfigStructured(null))
      : Promise.resolve(null),
  ]);
  // Answers for a connection that is no longer the current one.
  if (currentConnectionId.value !== connectionId) return;

  const next = { ...composer.value };
  if (models) {
    next.providers = models.providers;
    next.defaultProvider = models.defaultProvider;
    const selected = models.providers.find((p) => p.name === next.selectedProvider);
    if (!selected || next.selectedModel === null || !selected.models.includes(next.selectedModel)) {
      const fallback = models.providers.find((p) => p.name === models.defaultProvider) ?? models.providers[0];
      next.selectedProvider = fallback?.name ?? null;
      next.selectedModel = fallback?.defaultModel ?? null;
    }
  }
  if (skills) {
    next.skills = skills;
    next.selectedSkills = next.selectedSkills.filter((s) => skills.includes(s));
  }
  if (config) {
    next.defaultSkills = config.defaultSkills;
    for (const s of config.defaultSkills) {
      if (!next.selectedSkills.includes(s)) next.selectedSkills = [...next.selectedSkills, s];
    }
  } else if (!ownAgent) {
    next.defaultSkills = [];
  }
  composer.value = next;
}
