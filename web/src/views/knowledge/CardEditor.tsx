// The form that creates or edits a card: its id (fixed once the card
// exists), the common front-matter keys as fields, the other front-matter
// lines as written, and the body in a Markdown editor. The project checks
// the card when it is saved; its refusal is shown at the field it names.
import { useEffect, useRef, useState } from 'react';
import { useGateway } from '../../gateway/context';
import * as wiki from '../../gateway/wiki';
import { useT, type MessageKey } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { CARD_STATUSES, CARD_TYPES, cardTypeLabel, composeCard, fieldError, type CardForm, type FieldError, type FieldSlot, type FormKey } from './model';
import type { MountedEditor } from './markdown_editor';

const LABELS: Record<FormKey, MessageKey> = {
  type: 'kn.type',
  status: 'kn.status',
  priority: 'kn.priority',
  due: 'kn.due',
  parent: 'kn.parent',
  tags: 'kn.tags',
};

function BodyEditor({ initial, onChange }: { initial: string; onChange: (text: string) => void }) {
  const t = useT();
  const box = useRef<HTMLDivElement>(null);
  const change = useRef(onChange);
  change.current = onChange;
  useEffect(() => {
    let editor: MountedEditor | null = null;
    let gone = false;
    void import('./markdown_editor').then(({ mountMarkdownEditor }) => {
      if (!gone && box.current) editor = mountMarkdownEditor(box.current, initial, (s) => change.current(s), t('kn.body'));
    });
    return () => {
      gone = true;
      editor?.destroy();
    };
    // The editor holds the text from its first value on; later changes
    // come from it, not to it.
  }, []);
  return <div ref={box} className="kn-editor" data-editor="body" />;
}

export function CardEditor({
  projectId,
  initial,
  isNew,
  onSaved,
  onCancel,
}: {
  projectId: string;
  initial: CardForm;
  isNew: boolean;
  onSaved: (id: string) => void;
  onCancel: () => void;
}) {
  const gw = useGateway();
  const t = useT();
  const [form, setForm] = useState<CardForm>(initial);
  const [busy, setBusy] = useState(false);
  const [refused, setRefused] = useState<FieldError | null>(null);
  const [failure, setFailure] = useState<unknown>(null);

  const setField = (key: FormKey, value: string) => setForm((f) => ({ ...f, fields: { ...f.fields, [key]: value } }));

  const save = async () => {
    setBusy(true);
    setRefused(null);
    setFailure(null);
    try {
      const raw = composeCard(form);
      const card = isNew
        ? await wiki.createCard(gw, projectId, form.id, raw)
        : await wiki.editCard(gw, projectId, form.id, raw);
      onSaved(card?.Id || form.id);
    } catch (e) {
      const at = fieldError(e instanceof Error ? e.message : String(e));
      if (at) setRefused(at);
      else setFailure(e);
    } finally {
      setBusy(false);
    }
  };

  // The refusal, shown where its field is.
  const errorAt = (slot: FieldSlot) =>
    refused?.slot === slot ? (
      <p className="kn-field-error" role="alert" data-field-error={slot} data-field={refused.field}>
        {refused.field && slot === 'more'
          ? t('kn.refusedField', { field: refused.field, message: refused.message })
          : t('kn.refused', { message: refused.message })}
      </p>
    ) : null;
  const invalid = (slot: FieldSlot) => (refused?.slot === slot ? { 'aria-invalid': true as const } : {});

  return (
    <form
      className="kn-form"
      data-form="card"
      data-new={isNew}
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <h3>{isNew ? t('kn.newCard') : t('kn.editing', { id: form.id })}</h3>
      {errorAt('form')}
      {failure !== null && <Notice error={presentError(failure, t)} />}
      <label className="kn-label" data-slot="id">
        {t('kn.id')}
        <input
          name="id"
          value={form.id}
          readOnly={!isNew}
          {...invalid('id')}
          onChange={(e) => setForm((f) => ({ ...f, id: e.target.value }))}
        />
        {errorAt('id')}
      </label>
      <div className="kn-grid">
        {(Object.keys(LABELS) as FormKey[]).map((key) => (
          <label key={key} className="kn-label" data-slot={key}>
            {t(LABELS[key])}
            {key === 'type' ? (
              <select name={key} value={form.fields.type} {...invalid(key)} onChange={(e) => setField(key, e.target.value)}>
                <option value="">{t('kn.noType')}</option>
                {CARD_TYPES.map((v) => (
                  <option key={v} value={v}>
                    {cardTypeLabel(v, t)}
                  </option>
                ))}
                {form.fields.type && !(CARD_TYPES as readonly string[]).includes(form.fields.type) && (
                  <option value={form.fields.type}>{form.fields.type}</option>
                )}
              </select>
            ) : (
              <input
                name={key}
                value={form.fields[key]}
                list={key === 'status' ? 'kn-statuses' : undefined}
                {...invalid(key)}
                onChange={(e) => setField(key, e.target.value)}
              />
            )}
            {errorAt(key)}
          </label>
        ))}
        <datalist id="kn-statuses">
          {CARD_STATUSES.map((v) => (
            <option key={v} value={v} />
          ))}
        </datalist>
      </div>
      <label className="kn-label" data-slot="more">
        {t('kn.more')}
        <textarea
          name="more"
          rows={4}
          value={form.more}
          spellCheck={false}
          {...invalid('more')}
          onChange={(e) => setForm((f) => ({ ...f, more: e.target.value }))}
        />
        {errorAt('more')}
      </label>
      <div className="kn-label" data-slot="body">
        {t('kn.body')}
        <BodyEditor initial={initial.body} onChange={(body) => setForm((f) => ({ ...f, body }))} />
      </div>
      <div className="row">
        <button type="submit" data-action="save-card" disabled={busy}>
          {t('kn.save')}
        </button>
        <button type="button" data-action="cancel-card" onClick={onCancel}>
          {t('common.cancel')}
        </button>
      </div>
    </form>
  );
}
