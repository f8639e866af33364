/** Workflows: YAML graphs of agent tasks, their runs and the two tools that reach them. */

export { parseWorkflow, type Workflow, type WorkflowNode, type WorkflowParse } from "./parse";
export { runWorkflow, type NodeResult, type WorkflowNodeRunner, type WorkflowRunResult } from "./engine";
export { findWorkflowsFolder } from "./folder";
export { listWorkflows, runWorkflowTool, workflowTools } from "./tools";
