// One action item of a workflow run and its controls, drawn the same way in the review inbox of the
// Follow-ups page and in the run inspector of the builder: its status, "Review service action" (the
// prepared draft opens in the integration composer, where it is checked and sent), the link to what a
// send created, and the two-step "Reject action" that ends the run. The run itself and the send belong
// to the application; this script only reads the run it is given and asks for changes.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { el, button, t, hostErrorText, invoke, asList, errorCode, hasOwn } = app;

  // The service of an operation: the three whose id is not their first word, else the first word.
  const SERVICE_OF = { docs_create: 'google_docs', calendar_create: 'google_calendar', google_chat_message: 'google_chat' };
  function provider(operation) {
    const text = String(operation || '');
    if (hasOwn(SERVICE_OF, text)) return SERVICE_OF[text];
    const underscore = text.indexOf('_');
    return underscore < 0 ? text : text.slice(0, underscore);
  }

  function operations() {
    const integrations = app.integrations;
    return integrations ? asList(integrations.workflowOperations()) : [];
  }

  const SENT = new Set(['created', 'accepted', 'submitted', 'queued', 'unknown']);

  function status(item, run) {
    if (item.local_status !== undefined && item.local_status !== null && !item.provider) {
      const word = item.local_status === 'done' ? t('Done') : item.local_status === 'cancelled' ? t('Cancelled') : t('To do');
      return [word, item.owner, item.due].filter(Boolean).join(' · ');
    }
    const delivery = item.delivery || null;
    if (run && run.status === 'cancelled' && !(delivery && SENT.has(delivery.outcome))) return t('Cancelled');
    if (!item.provider) {
      const type = { decision: t('Decision'), task: t('Task'), note: t('Note') }[item.item_type] || t('Task');
      return `${type} · ${t('Local action item')}`;
    }
    if (!delivery) return t('Waiting for review');
    return {
      unknown: t('Send outcome uncertain. Check the destination before creating another action.'),
      created: t('Created'), accepted: t('Sent'), submitted: t('Submitted'), queued: t('Accepted by service'),
      rejected: t('The service rejected this item. Review it before trying again.'),
      not_sent: t('Not sent. Review it to try again.'),
    }[delivery.outcome] || t('Waiting for review');
  }

  // A step waits for a service review while its item goes to a service, nothing was delivered (or the
  // delivery may be tried again), and both the run and the step wait for that action.
  function needsReview(run, step) {
    const item = step && step.output && step.output.action_item;
    if (!item || !item.provider) return false;
    const delivery = item.delivery;
    return run.status === 'awaiting_action' && step.status === 'awaiting_action'
      && (!delivery || delivery.outcome === 'not_sent' || delivery.outcome === 'rejected');
  }

  // A coded failure reads as the Follow-ups page's sentence for its code; any other host text is translated.
  function failureText(error) {
    const workflows = app.workflows;
    if (errorCode(error) && workflows) return workflows.errorText(error);
    return hostErrorText(error);
  }

  function reloadInbox() {
    const workflows = app.workflows;
    return workflows ? workflows.reloadInbox() : Promise.resolve();
  }

  // Draws the item of `node` in `run` into `parent`: status, controls and a line for failures.
  function render(parent, run, node) {
    const step = run && run.steps ? run.steps[node] : null;
    const item = step && step.output ? step.output.action_item : null;
    if (!item) return;
    const integrations = app.integrations;
    const delivery = item.delivery || null;
    const failure = el('p', '', 'card-status wf-item-failure');
    failure.setAttribute('role', 'status');
    failure.hidden = true;
    const showFailure = (text) => {
      failure.textContent = text;
      failure.hidden = !text;
    };
    parent.append(el('p', status(item, run), 'wf-item-status'));

    const controls = el('div', null, 'button-row wf-item-controls');
    let connectLine = null;
    if (needsReview(run, step)) {
      const review = button(t('Review service action'), 'ghost');
      review.addEventListener('click', () => {
        review.disabled = true;
        showFailure('');
        if (!integrations || !integrations.composable(item.provider)) {
          window.dispatchEvent(new CustomEvent('corvalune:show-action-services'));
          review.disabled = false;
          return;
        }
        invoke('workflow_action_draft', { id: run.id, node })
          .then((draft) => integrations.composeDraft(draft, { suggestion: `builder:${run.id}:${node}`, step: 0 }))
          .catch((error) => showFailure(failureText(error)))
          .finally(() => { review.disabled = false; });
      });
      controls.append(review);
      if (!integrations || !integrations.composable(item.provider)) {
        connectLine = el('p', t('Connect this service in Settings → External integrations first.'), 'settings-copy');
      }
    }
    if (delivery && typeof delivery.reference === 'string' && delivery.reference.startsWith('https://')) {
      const open = button(t('Open in service'), 'ghost');
      open.addEventListener('click', () => {
        showFailure('');
        invoke('open_action_reference', { id: delivery.action_id }).catch((error) => showFailure(failureText(error)));
      });
      controls.append(open);
    }
    if (run.status === 'awaiting_action' && step.status === 'awaiting_action' && !(delivery && delivery.outcome === 'unknown')) {
      const reject = button(t('Reject action'), 'ghost');
      reject.addEventListener('click', () => {
        if (reject.dataset.armed !== 'true') {
          reject.dataset.armed = 'true';
          reject.textContent = t('Confirm reject');
          return;
        }
        reject.disabled = true;
        showFailure('');
        invoke('workflow_cancel', { id: run.id })
          .then(() => reloadInbox())
          .catch((error) => {
            reject.disabled = false;
            showFailure(failureText(error));
          });
      });
      controls.append(reject);
    }
    if (controls.childElementCount > 0) parent.append(controls);
    if (connectLine) parent.append(connectLine);
    parent.append(failure);
  }

  app.define('workflowActions', { operations, provider, status, needsReview, render });
})();
