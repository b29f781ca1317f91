import * as React from 'react';
import { useEffect, useState } from 'react';
import type { SelectableValue } from '@grafana/data';
import { InlineField, Input, Select } from '@grafana/ui';

import { DEFAULT_LIMIT, MAX_LIMIT, MAX_SEVERITY, SEVERITY_LEVELS } from '../types';

export const LABEL_WIDTH = 18;

/** Reads a whole number from what the user typed, or undefined when it is not one. */
export function parseWholeNumber(text: string): number | undefined {
  const trimmed = text.trim();
  return /^[0-9]{1,10}$/.test(trimmed) ? Number(trimmed) : undefined;
}

interface LimitFieldProps {
  id: string;
  label: string;
  tooltip: string;
  value: number | undefined;
  onChange: (value: number | undefined) => void;
  onBlur: () => void;
  /** What an empty field means; the backend's default unless the query kind has its own. */
  placeholder?: number;
}

/**
 * The record limit. What is typed stays on screen while it is not a number from 1 to 1000, but
 * only valid numbers reach the query, so a half-typed value never makes the query undecodable.
 * Clearing the field goes back to the backend's default.
 */
export function LimitField({ id, label, tooltip, value, onChange, onBlur, placeholder = DEFAULT_LIMIT }: LimitFieldProps) {
  const [text, setText] = useState(value === undefined ? '' : String(value));
  useEffect(() => {
    setText((current) => (parseWholeNumber(current) === value ? current : value === undefined ? '' : String(value)));
  }, [value]);
  const parsed = parseWholeNumber(text);
  const invalid = text.trim() !== '' && (parsed === undefined || parsed < 1 || parsed > MAX_LIMIT);
  return (
    <InlineField
      label={label}
      labelWidth={LABEL_WIDTH}
      tooltip={tooltip}
      invalid={invalid}
      error={invalid ? `Enter a whole number from 1 to ${MAX_LIMIT}` : undefined}
    >
      <Input
        id={id}
        width={12}
        inputMode="numeric"
        placeholder={String(placeholder)}
        value={text}
        onChange={(e) => {
          const next = e.currentTarget.value;
          setText(next);
          const n = parseWholeNumber(next);
          if (next.trim() === '') {
            onChange(undefined);
          } else if (n !== undefined && n >= 1 && n <= MAX_LIMIT) {
            onChange(n);
          }
        }}
        onBlur={onBlur}
      />
    </InlineField>
  );
}

const ANY_SEVERITY = -1;

const SEVERITY_OPTIONS: Array<SelectableValue<number>> = [
  { label: 'Any', value: ANY_SEVERITY },
  ...SEVERITY_LEVELS.map((level) => ({ label: `${level.label} and above`, value: level.value })),
];

interface SeverityFieldProps {
  id: string;
  tooltip: string;
  value: number | null | undefined;
  onChange: (value: number | undefined) => void;
}

/** Minimum severity: a level, or any severity number from 0 to 24 typed in. */
export function SeverityField({ id, tooltip, value, onChange }: SeverityFieldProps) {
  const [error, setError] = useState<string>();
  const current = value === undefined || value === null ? ANY_SEVERITY : value;
  const options = SEVERITY_OPTIONS.some((o) => o.value === current)
    ? SEVERITY_OPTIONS
    : [...SEVERITY_OPTIONS, { label: `${current} and above`, value: current }];
  return (
    <InlineField label="Min severity" labelWidth={LABEL_WIDTH} tooltip={tooltip} invalid={!!error} error={error}>
      <Select<number>
        inputId={id}
        width={24}
        options={options}
        value={current}
        allowCustomValue
        // A typed number means exactly that severity, even when it also appears in a level's text.
        createOptionPosition="first"
        onCreateOption={(typed) => {
          const n = parseWholeNumber(typed);
          if (n === undefined || n > MAX_SEVERITY) {
            setError(`Severity numbers run from 0 to ${MAX_SEVERITY}`);
            return;
          }
          setError(undefined);
          onChange(n);
        }}
        onChange={(selected) => {
          setError(undefined);
          const n = selected?.value;
          onChange(n === undefined || n === ANY_SEVERITY ? undefined : n);
        }}
      />
    </InlineField>
  );
}
