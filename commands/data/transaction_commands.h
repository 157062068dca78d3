// The language commands on the transactions of the running process: start, validate, cancel,
// suspend and resume, and the transaction state. They work on the process's data context
// (data/base_context.h), whose engine-backed implementation keeps the transaction in the engine.
// Whether a database nests transactions is its setting "allow_nested_transactions"
// (VQ7Database::AreMultiLevelTransactionsAllowed); without nesting a process keeps at most one level.
// All of them run in preemptive processes too.
#pragma once

struct runtimeq7Link;

// 239: starts a transaction; without nesting, only when none runs.
void do_StartTransaction(runtimeq7Link* link);
// 240: validates the innermost level (without nesting: every level). OK 1 when done or when no
// transaction runs, 0 when a validation failed.
void do_CommitTransaction(runtimeq7Link* link);
// 241: cancels the innermost level (without nesting: every level); nothing outside a transaction.
// The record being entered in the focused list subform of the running data entry is closed first.
void do_RollBackTransaction(runtimeq7Link* link);
// 397: whether a transaction runs, paused or not.
void do_InTransaction(runtimeq7Link* link);
// 1385 and 1386: sets the transaction aside and takes it back.
void do_PauseTransaction(runtimeq7Link* link);
void do_ResumeTransaction(runtimeq7Link* link);
// 1387: whether a transaction runs and is not paused.
void do_CurrentTransActive(runtimeq7Link* link);
// 961: the nesting level; 0 outside any transaction.
void do_TransactionLevel(runtimeq7Link* link);
