import { useMemo, useRef } from "preact/hooks";

/** The latest value of `v`, for a model made once that must see later renders. */
export function useLatest<T>(v: T): () => T {
  const ref = useRef(v);
  ref.current = v;
  return useMemo(() => () => ref.current, []);
}
